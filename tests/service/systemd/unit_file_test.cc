/*
 * Checks the unit_file helpers that turn a service's settings into systemd unit text and read
 * systemd's state back. Escape is expected to match systemd-escape, and Valid_Service_Name to
 * measure a name only after it is escaped and ".service" is added. Text must give either the whole
 * unit or nullopt, and State_From_Show maps ActiveState and StatusText lines to service states.
 * Each table-driven loop uses SCOPED_TRACE so that a failure names its input.
 */
#include "service/systemd/unit_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A leading dot is escaped, but inner and trailing dots are kept. Each slash becomes a dash, so
// "//a//b/" gives "--a--b-", and a multibyte character is escaped byte by byte.
TEST(UnitFileTest, EscapesAsSystemdEscape) {
  struct Case {
    std::string text;
    const char* escaped;
  } cases[] = {
      {"Pelmor Service", "Pelmor\\x20Service"},
      {"a-b", "a\\x2db"},
      {".hidden", "\\x2ehidden"},
      {"a.b.", "a.b."},
      {"a/b", "a-b"},
      {"//a//b/", "--a--b-"},
      {"\xc3\xa9", "\\xc3\\xa9"},
      {"x:y_z.1", "x:y_z.1"},
      {"a\\b", "a\\x5cb"},
      {"%x", "\\x25x"},
      {"-x", "\\x2dx"},
      {"\n", "\\x0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(win32::unit_file::Escape(c.text), c.escaped);
  }
  EXPECT_EQ(win32::unit_file::Unit_Name("Pelmor Service"),
            "Pelmor\\x20Service.service");
}

// The limit applies to the escaped name plus ".service". 247 letters give 255 and pass, while 248
// give 256 and fail. Each blank escapes to four characters, so 61 blanks give 244 + 8 = 252 and
// pass, while 62 give 248 + 8 = 256 and fail.
TEST(UnitFileTest, ServiceNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Pelmor Service", true},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string(246, 'a'), true},  // 246 + ".service" = 254
      {std::string(247, 'a'), true},
      {std::string(248, 'a'), false},  // unit name too long
      {std::string(62, ' '), false},   // 248 once escaped
      {std::string(61, ' '), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win32::unit_file::Valid_Service_Name(c.name), c.valid);
  }
}

// Text returns an optional string, so comparing it with a literal checks both that a value came
// and what it says.
TEST(UnitFileTest, TextOfAUnit) {
  win32::unit_file::Config config;
  config.description = "Pelmor picture server";
  config.binary_path = "/opt/pelmor/pelmor_server";
  EXPECT_EQ(win32::unit_file::Text(config),
            "[Unit]\n"
            "Description=Pelmor picture server\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/pelmor/pelmor_server\"\n");

  // Here '%' is doubled, and the binary path is written quoted with its blank and '$' unchanged.
  // Each dependency is escaped and listed in both Requires and After, and only automatic adds
  // [Install].
  config.description = "100% pictures";
  config.binary_path = "/opt/my app/$HOME/50%";
  config.dependencies = {"Net Helper", "db"};
  config.user = "pelmor";
  config.automatic = true;
  EXPECT_EQ(win32::unit_file::Text(config),
            "[Unit]\n"
            "Description=100%% pictures\n"
            "Requires=Net\\x20Helper.service db.service\n"
            "After=Net\\x20Helper.service db.service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/my app/$HOME/50%%\"\n"
            "User=pelmor\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Has_Install_Section follows automatic: when it is set the rendered text has the section, and
  // when it is cleared it has none.
  EXPECT_TRUE(
      win32::unit_file::Has_Install_Section(*win32::unit_file::Text(config)));
  config.automatic = false;
  EXPECT_FALSE(
      win32::unit_file::Has_Install_Section(*win32::unit_file::Text(config)));
}

TEST(UnitFileTest, RefusesValuesThatWouldChangeTheUnit) {
  struct Case {
    const char* what;
    void (*change)(win32::unit_file::Config&);
  } cases[] = {
      {"newline in description",
       [](auto& config) { config.description = "x\nExecStartPre=/bin/rm"; }},
      {"description ending in backslash",
       [](auto& config) { config.description = "x\\"; }},
      {"relative binary",
       [](auto& config) { config.binary_path = "pelmor_server"; }},
      {"empty binary", [](auto& config) { config.binary_path = ""; }},
      {"newline in binary",
       [](auto& config) { config.binary_path = "/x\nUser=root"; }},
      {"quote in binary", [](auto& config) { config.binary_path = "/x\" y"; }},
      {"apostrophe in binary",
       [](auto& config) { config.binary_path = "/x'y"; }},
      {"backslash in binary",
       [](auto& config) { config.binary_path = "/x\\y"; }},
      {"user with blank", [](auto& config) { config.user = "bad user"; }},
      {"user with newline", [](auto& config) { config.user = "a\nb"; }},
      {"user with leading dash", [](auto& config) { config.user = "-x"; }},
      {"group dependency",
       [](auto& config) { config.dependencies = {"+Group"}; }},
      {"empty dependency", [](auto& config) { config.dependencies = {""}; }},
      {"dependency with slash",
       [](auto& config) { config.dependencies = {"a/b"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win32::unit_file::Config config;
    config.description = "d";
    config.binary_path = "/bin/true";
    // The baseline must render, so a nullopt after the change comes from that change alone.
    ASSERT_TRUE(win32::unit_file::Text(config).has_value());
    c.change(config);
    EXPECT_EQ(win32::unit_file::Text(config), std::nullopt);
  }
}

// StatusText counts only while ActiveState is active: RUNNING or PAUSED picks that state, and any
// other text stays running. When inactive, StatusText is ignored. Key order does not matter, an
// empty ActiveState means stopped, and output with no ActiveState gives nullopt.
TEST(UnitFileTest, StateFromShow) {
  struct Case {
    const char* output;
    std::optional<win32::DWORD> state;
  } cases[] = {
      {"ActiveState=active\nStatusText=RUNNING\n", win32::kServiceRunning},
      {"ActiveState=active\nStatusText=PAUSED\n", win32::kServicePaused},
      {"StatusText=STOP_PENDING\nActiveState=deactivating\n",
       win32::kServiceStopPending},
      {"ActiveState=active\nStatusText=\n", win32::kServiceRunning},
      {"ActiveState=active\nStatusText=Serving 3 requests\n",
       win32::kServiceRunning},
      {"ActiveState=reloading\n", win32::kServiceRunning},
      {"ActiveState=activating\nStatusText=\n", win32::kServiceStartPending},
      {"ActiveState=deactivating\n", win32::kServiceStopPending},
      {"ActiveState=inactive\nStatusText=RUNNING\n", win32::kServiceStopped},
      {"ActiveState=failed\n", win32::kServiceStopped},
      {"ActiveState=\n", win32::kServiceStopped},
      {"SubState=running\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(win32::unit_file::State_From_Show(c.output), c.state);
  }
}

}  // namespace
