/*
 * Tests the service registration table, the client procedures that turn service requests into
 * systemd unit files and systemctl runs, and the handle functions in the Windows service API
 * style. ServiceClientTest builds a temporary unit directory and a stub systemctl that logs each
 * call's arguments. It sets two environment variables that send the code under test to both. Calls
 * drains that log, so each check sees only the calls made since the last check. The stub's answers
 * are set through the show file and the per-command status files before each call.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/service_status.h"
#include "service/systemd/service_manager.h"
#include "service/systemd/unit_file.h"
#include "support/log_capture.h"
#include "tests/service/test_support.h"

namespace {

using service::Service_State;
using service::Startup_Error_Control;
using service::Startup_Option;
using win32_test::Read_Text;
using win32_test::Scoped_Env;
using win32_test::Temp_Dir;
using win32_test::Write_Text;

void Main_A(win32::DWORD, char**) {}
void Main_B(win32::DWORD, char**) {}

// Fills the program's one table, so it runs in a child process of its own.
void Check_Table() {
  EXPECT_EQ(service::Service_List_Length(), 0);
  EXPECT_FALSE(service::Shared_Process());

  service::Register(&Main_A, "Pelmor Service");
  EXPECT_EQ(service::Service_List_Length(), 1);
  EXPECT_FALSE(service::Shared_Process());
  EXPECT_EQ(
      service::status::Create(1, false, false, false, true).Values.ServiceType,
      0x10u);
  EXPECT_EQ(
      service::status::Create(1, true, false, false, true).Values.ServiceType,
      0x110u);
  EXPECT_STREQ(service::Service_List()[0].Service_Name, "Pelmor Service");
  EXPECT_EQ(service::Service_List()[0].Service_Proc, &Main_A);
  // The entry after the last registration stays null, which marks the end of the table.
  EXPECT_EQ(service::Service_List()[1].Service_Name, nullptr);

  std::string name = "Second";
  service::Register(&Main_B, name);
  // The table keeps the name it had at registration, so changing the caller's string afterwards
  // has no effect.
  name = "changed";
  // A second registration makes the process shared. The interactive type below changes from 0x110
  // to 0x120.
  EXPECT_TRUE(service::Shared_Process());
  EXPECT_STREQ(service::Service_List()[1].Service_Name, "Second");
  EXPECT_EQ(
      service::status::Create(1, true, false, false, true).Values.ServiceType,
      0x120u);

  // Two entries exist already, so this loop brings the table to kMaxServices entries; the length
  // check below shows that is 20.
  for (int i = 3; i <= service::kMaxServices; ++i) {
    service::Register(&Main_B, std::string("S").append(std::to_string(i)));
  }
  EXPECT_EQ(service::Service_List_Length(), 20);
  // An overflowing registration raises and leaves the table as it was.
  EXPECT_THROW(service::Register(&Main_B, "S21"), base::Constraint_Error);
  EXPECT_EQ(service::Service_List_Length(), 20);
  // The dispatcher still finds the end of the table.
  EXPECT_EQ(service::Service_List()[20].Service_Name, nullptr);
  EXPECT_EQ(service::Service_List()[20].Service_Proc, nullptr);
}

TEST(ServiceTableTest, RegistrationAndServiceType) {
  // The threadsafe style runs the death-test body in a fresh run of this program, so the table
  // registrations never reach the parent's table.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A child whose EXPECTs failed exits with 1, so the failures show in the parent as a wrong exit
  // code.
  EXPECT_EXIT(
      {
        Check_Table();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// Client procedures against a stub systemctl that records its arguments.
class ServiceClientTest : public testing::Test {
 protected:
  void SetUp() override {
    units_ = dir_.Path() + "/units";
    ASSERT_TRUE(std::filesystem::create_directory(units_));
    std::string stub = dir_.Path() + "/systemctl";
    // The stub appends one line per call to the calls file, with each argument followed by a bar.
    // For show it prints the show file. It exits with the number in status.<first argument>, or 0
    // when that file is missing.
    Write_Text(stub,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s|' \"$a\"; done >> '" +
                   dir_.Path() +
                   "/calls'\n"
                   "echo >> '" +
                   dir_.Path() +
                   "/calls'\n"
                   "[ \"$1\" = show ] && cat '" +
                   dir_.Path() +
                   "/show'\n"
                   "exit $(cat '" +
                   dir_.Path() + "/status.'\"$1\" 2>/dev/null || echo 0)\n");
    ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
    // By default the manager reports any unit as not found, so Create sees no existing service.
    Answer_Show("LoadState=not-found\n");
    unit_dir_env_.emplace("PELMOR_SYSTEMD_UNIT_DIR", units_);
    systemctl_env_.emplace("PELMOR_SYSTEMCTL", stub);
  }

  void Answer_Show(const std::string& text) {
    Write_Text(dir_.Path() + "/show", text);
  }
  void Fail_Command(const std::string& command) {
    Write_Text(dir_.Path() + "/status." + command, "1\n");
  }
  // The calls since the last look, one "arg|arg|" line each.
  std::vector<std::string> Calls() {
    std::string path = dir_.Path() + "/calls";
    std::string text = Read_Text(path);
    std::filesystem::remove(path);
    std::vector<std::string> lines;
    std::size_t start = 0, end;
    // Only text ending in a line break counts as a line; every stub call writes one.
    while ((end = text.find('\n', start)) != std::string::npos) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::string Unit_File(const std::string& unit) { return units_ + "/" + unit; }
  bool Exists(const std::string& unit) {
    return std::filesystem::exists(Unit_File(unit));
  }
  std::vector<std::string> Directory_Entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(units_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  void Create_Demand(const std::string& name) {
    service::Create(name, "", "/opt/pelmor/pelmor_server", false, true,
                    Startup_Option::DEMAND, Startup_Error_Control::NORMAL, "",
                    "", "", "");
    // The creation's own calls are discarded so tests check only what follows.
    Calls();
  }

  Temp_Dir dir_;
  std::string units_;
  std::optional<Scoped_Env> unit_dir_env_;
  std::optional<Scoped_Env> systemctl_env_;
};

// The space in the service name is written as \x20 in the unit name, and .service is appended.
constexpr char kUnit[] = "Pelmor\\x20Service.service";
constexpr char kShowLoad[] =
    "show|--property=LoadState|Pelmor\\x20Service.service|";

TEST_F(ServiceClientTest, CreateWritesTheUnitAndReloads) {
  service::Create("Pelmor Service", "Pelmor picture server",
                  "/opt/pelmor/pelmor_server", false, true,
                  Startup_Option::DEMAND, Startup_Error_Control::NORMAL, "", "",
                  "", "");
  EXPECT_EQ(Read_Text(Unit_File(kUnit)),
            "[Unit]\n"
            "Description=Pelmor picture server\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/pelmor/pelmor_server\"\n");
  // Create first asks for LoadState, then reloads. A demand-start unit has no [Install] section
  // and is never enabled.
  EXPECT_EQ(Calls(), (std::vector<std::string>{kShowLoad, "daemon-reload|"}));
  struct stat info;
  ASSERT_EQ(stat(Unit_File(kUnit).c_str(), &info), 0);
  // The unit file is written with mode 0644.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Nothing but the unit is left behind.
  EXPECT_EQ(Directory_Entries(), std::vector<std::string>{kUnit});
}

TEST_F(ServiceClientTest, CreateAutomaticWithDependenciesAndUser) {
  using namespace std::string_literals;
  // The dependencies are a list of names, each ended by a NUL. Each name becomes an escaped
  // .service unit in both Requires and After. The login becomes User=, and the empty display name
  // falls back to the service name.
  service::Create("Pelmor Service", "", "/opt/pelmor/pelmor_server", true,
                  false, Startup_Option::AUTOMATIC,
                  Startup_Error_Control::SEVERE, "", "network helper\0db\0"s,
                  "pelmor", "secret password");
  std::string text = Read_Text(Unit_File(kUnit));
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=Pelmor Service\n"
            "Requires=network\\x20helper.service db.service\n"
            "After=network\\x20helper.service db.service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/pelmor/pelmor_server\"\n"
            "User=pelmor\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(calls,
            (std::vector<std::string>{kShowLoad, "daemon-reload|",
                                      "enable|Pelmor\\x20Service.service|"}));
  // The password is checked against every recorded call and never shows up in any of them.
  for (const std::string& call : calls) {
    EXPECT_EQ(call.find("secret"), std::string::npos);
  }
}

TEST_F(ServiceClientTest, CreateRefusesWithoutTouchingAnything) {
  struct Case {
    const char* what;
    std::string name, display, path;
    Startup_Option startup;
    std::string group, dependencies, login;
  } cases[] = {
      {"empty name", "", "", "/bin/x", Startup_Option::DEMAND, "", "", ""},
      {"slash in name", "a/b", "", "/bin/x", Startup_Option::DEMAND, "", "",
       ""},
      {"backslash in name", "a\\b", "", "/bin/x", Startup_Option::DEMAND, "",
       "", ""},
      {"newline in display name", "P", "x\n[Service]", "/bin/x",
       Startup_Option::DEMAND, "", "", ""},
      {"relative binary", "P", "", "bin/x", Startup_Option::DEMAND, "", "", ""},
      {"boot start", "P", "", "/bin/x", Startup_Option::BOOT, "", "", ""},
      {"system start", "P", "", "/bin/x", Startup_Option::SYSTEM_STARTUP, "",
       "", ""},
      {"load order group", "P", "", "/bin/x", Startup_Option::DEMAND, "Grp", "",
       ""},
      {"group dependency", "P", "", "/bin/x", Startup_Option::DEMAND, "",
       "+Grp", ""},
      {"bad login", "P", "", "/bin/x", Startup_Option::DEMAND, "", "",
       ".\\admin"},
  };
  // Every case is refused before the LoadState query, so no file is written and no systemctl call
  // is made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      service::Create(c.name, c.display, c.path, false, false, c.startup,
                      Startup_Error_Control::NORMAL, c.group, c.dependencies,
                      c.login, "");
      ADD_FAILURE() << "no exception";
    } catch (const service::Error& error) {
      EXPECT_EQ(error.Name(), "SERVICE.ERROR");
      // rfind with position 0 checks only that the message starts with "service:".
      EXPECT_EQ(error.Message().rfind("service:", 0), 0u) << error.Message();
    }
    EXPECT_TRUE(Directory_Entries().empty());
    EXPECT_TRUE(Calls().empty());
  }
}

TEST_F(ServiceClientTest, CreateRefusesAnExistingService) {
  // Known to the manager from elsewhere: ours would override it.
  Answer_Show("LoadState=loaded\n");
  // A unit the manager already knows stops Create after the query alone. The name ssh has nothing
  // to escape.
  EXPECT_THROW(
      service::Create("ssh", "", "/bin/x", false, false, Startup_Option::DEMAND,
                      Startup_Error_Control::NORMAL, "", "", "", ""),
      service::Error);
  EXPECT_EQ(win32::GetLastError(), win32::kErrorServiceExists);
  EXPECT_TRUE(Directory_Entries().empty());
  EXPECT_EQ(Calls(),
            std::vector<std::string>{"show|--property=LoadState|ssh.service|"});

  // A unit file of ours the manager has not loaded is not replaced.
  Answer_Show("LoadState=not-found\n");
  // Even while the manager reports not-found, an existing file with this name is left as it is and
  // Create fails.
  Write_Text(Unit_File(kUnit), "mine\n");
  EXPECT_THROW(service::Create("Pelmor Service", "", "/bin/x", false, false,
                               Startup_Option::DEMAND,
                               Startup_Error_Control::NORMAL, "", "", "", ""),
               service::Error);
  EXPECT_EQ(win32::GetLastError(), win32::kErrorServiceExists);
  EXPECT_EQ(Read_Text(Unit_File(kUnit)), "mine\n");
  EXPECT_EQ(Directory_Entries(), std::vector<std::string>{kUnit});
}

TEST_F(ServiceClientTest, CreateUndoesTheUnitWhenTheManagerFails) {
  Fail_Command("enable");
  // Enable fails once the unit is written. Create then removes the file and reloads again, so the
  // manager drops the unit.
  EXPECT_THROW(service::Create("Pelmor Service", "", "/bin/x", false, false,
                               Startup_Option::AUTOMATIC,
                               Startup_Error_Control::NORMAL, "", "", "", ""),
               service::Error);
  EXPECT_FALSE(Exists(kUnit));
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{kShowLoad, "daemon-reload|",
                                      "enable|Pelmor\\x20Service.service|",
                                      "daemon-reload|"}));
}

TEST_F(ServiceClientTest, ChangeRewritesTheUnitAndItsEnablement) {
  Create_Demand("Pelmor Service");
  // Change skips the LoadState query, rewrites the unit, reloads, and enables it because the new
  // start type is automatic.
  service::Change("Pelmor Service", "Pictures", "/usr/local/bin/pelmor", false,
                  true, Startup_Option::AUTOMATIC,
                  Startup_Error_Control::NORMAL, "", "", "", "");
  EXPECT_EQ(Read_Text(Unit_File(kUnit)),
            "[Unit]\n"
            "Description=Pictures\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/usr/local/bin/pelmor\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"daemon-reload|",
                                      "enable|Pelmor\\x20Service.service|"}));

  // Switching to disabled runs disable while the unit still has [Install], and then reloads.
  service::Change("Pelmor Service", "Pictures", "/usr/local/bin/pelmor", false,
                  true, Startup_Option::DISABLED, Startup_Error_Control::NORMAL,
                  "", "", "", "");
  EXPECT_FALSE(
      win32::unit_file::Has_Install_Section(Read_Text(Unit_File(kUnit))));
  // The old links go before the file loses its [Install] section.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"disable|Pelmor\\x20Service.service|",
                                      "daemon-reload|"}));
  EXPECT_EQ(Directory_Entries(), std::vector<std::string>{kUnit});
}

TEST_F(ServiceClientTest, ChangeWaitsForNoOneHoldingTheLock) {
  Create_Demand("Pelmor Service");
  // Holding the database lock here makes Change fail at once: the file is untouched and nothing is
  // run.
  win32::SC_HANDLE manager =
      win32::OpenSCManagerA(nullptr, nullptr, win32::kScManagerLock);
  win32::SC_LOCK lock = win32::LockServiceDatabase(manager);
  ASSERT_NE(lock, win32::SC_LOCK{});
  std::string before = Read_Text(Unit_File(kUnit));
  EXPECT_THROW(service::Change("Pelmor Service", "Other", "/bin/x", false,
                               false, Startup_Option::DEMAND,
                               Startup_Error_Control::NORMAL, "", "", "", ""),
               service::Error);
  EXPECT_EQ(Read_Text(Unit_File(kUnit)), before);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(win32::UnlockServiceDatabase(lock));
  EXPECT_TRUE(win32::CloseServiceHandle(manager));

  service::Change("Pelmor Service", "Other", "/bin/x", false, false,
                  Startup_Option::DEMAND, Startup_Error_Control::NORMAL, "", "",
                  "", "");
  EXPECT_NE(Read_Text(Unit_File(kUnit)), before);
  // Change released the lock again.
  manager = win32::OpenSCManagerA(nullptr, nullptr, win32::kScManagerLock);
  lock = win32::LockServiceDatabase(manager);
  EXPECT_NE(lock, win32::SC_LOCK{});
  EXPECT_TRUE(win32::UnlockServiceDatabase(lock));
  EXPECT_TRUE(win32::CloseServiceHandle(manager));
}

TEST_F(ServiceClientTest, DeleteDisablesAndRemovesTheUnit) {
  service::Create("Pelmor Service", "", "/bin/x", false, false,
                  Startup_Option::AUTOMATIC, Startup_Error_Control::NORMAL, "",
                  "", "", "");
  Calls();
  // An automatic unit is disabled, then removed and followed by a reload.
  service::Delete("Pelmor Service");
  EXPECT_FALSE(Exists(kUnit));
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"disable|Pelmor\\x20Service.service|",
                                      "daemon-reload|"}));
  // A second delete finds no unit and fails without running anything.
  EXPECT_THROW(service::Delete("Pelmor Service"), service::Error);
  EXPECT_EQ(win32::GetLastError(), win32::kErrorServiceDoesNotExist);
  EXPECT_TRUE(Calls().empty());

  Create_Demand("Demand Only");
  // A demand-only unit was never enabled, so only the reload runs.
  service::Delete("Demand Only");
  EXPECT_EQ(Calls(), std::vector<std::string>{"daemon-reload|"});
}

TEST_F(ServiceClientTest, ControlsRunSystemctl) {
  Create_Demand("Pelmor Service");
  service::Control_Start("Pelmor Service");
  EXPECT_EQ(Calls(),
            std::vector<std::string>{"start|Pelmor\\x20Service.service|"});
  // The answer is set before the stop because Control_Stop reads the state back with show right
  // after stopping.
  Answer_Show("ActiveState=inactive\nStatusText=STOPPED\n");
  service::Control_Stop("Pelmor Service");
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "stop|Pelmor\\x20Service.service|",
                         "show|--property=ActiveState|--property=StatusText|"
                         "Pelmor\\x20Service.service|"}));
  // The service manager has no pause: nothing is run.
  EXPECT_THROW(service::Control_Pause("Pelmor Service"), service::Error);
  EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidServiceControl);
  EXPECT_THROW(service::Control_Continue("Pelmor Service"), service::Error);
  EXPECT_TRUE(Calls().empty());
  // A name with no unit file fails with the does-not-exist error.
  EXPECT_THROW(service::Control_Start("Unknown"), service::Error);
  EXPECT_EQ(win32::GetLastError(), win32::kErrorServiceDoesNotExist);
}

TEST_F(ServiceClientTest, GetStateReadsTheManager) {
  Create_Demand("Pelmor Service");
  struct Case {
    const char* show;
    Service_State state;
  } cases[] = {
      {"ActiveState=active\nStatusText=RUNNING\n", Service_State::RUNNING},
      {"ActiveState=active\nStatusText=PAUSED\n", Service_State::PAUSED},
      {"ActiveState=activating\nStatusText=\n", Service_State::START_PENDING},
      {"ActiveState=deactivating\nStatusText=STOP_PENDING\n",
       Service_State::STOP_PENDING},
      {"ActiveState=failed\nStatusText=\n", Service_State::STOPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.show);
    Answer_Show(c.show);
    EXPECT_EQ(service::Get_State("Pelmor Service"), c.state);
    EXPECT_EQ(Calls(), std::vector<std::string>{
                           "show|--property=ActiveState|--property=StatusText|"
                           "Pelmor\\x20Service.service|"});
  }
  // Output without the expected properties makes Get_State raise.
  Answer_Show("nonsense\n");
  EXPECT_THROW(service::Get_State("Pelmor Service"), service::Error);
}

// Each failure logs the failed call with its error code and name, then
// raises with the fixed message of that call.
TEST_F(ServiceClientTest, FailuresOfSystemctlLogTheReasonAndRaise) {
  Create_Demand("Pelmor Service");
  std::optional<Scoped_Env> missing;
  struct Case {
    const char* what;
    std::function<void()> prepare, call;
    win32::DWORD error;
    const char* message;
    const char* logged;
  } cases[] = {
      {"start", [this] { Fail_Command("start"); },
       [] { service::Control_Start("Pelmor Service"); },
       win32::kErrorGenFailure, "service:175",
       "ERROR - [service] StartServiceA failed: error 31 ERROR_GEN_FAILURE\n"},
      {"show", [this] { Fail_Command("show"); },
       [] { service::Get_State("Pelmor Service"); }, win32::kErrorGenFailure,
       "service:201",
       "ERROR - [service] QueryServiceStatus failed: error 31 "
       "ERROR_GEN_FAILURE\n"},
      {"no systemctl",
       [&] {
         // Pointing the variable at a missing program turns the failure into a failed controller
         // connect instead of a command failure.
         missing.emplace("PELMOR_SYSTEMCTL",
                         dir_.Path() + "/no-such-systemctl");
       },
       [] { service::Control_Stop("Pelmor Service"); },
       win32::kErrorFailedServiceControllerConnect, "service:180",
       "ERROR - [service] ControlService failed: error 1063 "
       "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT\n"},
  };
  test_support::Log_Capture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const service::Error& error) {
      EXPECT_EQ(error.Message(), c.message);
    }
    EXPECT_EQ(win32::GetLastError(), c.error);
    EXPECT_NE(log.Take().find(c.logged), std::string::npos);
  }
}

TEST_F(ServiceClientTest, HandlesCarryTheirAccessRights) {
  Create_Demand("Pelmor Service");
  // Only the local machine and the databases shown here, null or ServicesActive, can be opened.
  EXPECT_EQ(win32::OpenSCManagerA("otherhost", nullptr, 0), win32::SC_HANDLE{});
  EXPECT_EQ(win32::OpenSCManagerA(nullptr, "Elsewhere", 0), win32::SC_HANDLE{});
  win32::SC_HANDLE manager =
      win32::OpenSCManagerA(nullptr, "ServicesActive", 0);
  ASSERT_NE(manager, win32::SC_HANDLE{});
  // A manager handle opened with no access rights can neither lock the database nor create a
  // service.
  EXPECT_EQ(win32::LockServiceDatabase(manager), win32::SC_LOCK{});
  EXPECT_EQ(win32::GetLastError(), win32::kErrorAccessDenied);
  EXPECT_EQ(win32::CreateServiceA(manager, "New", "", 0, 0x10, 3, 1, "/bin/x",
                                  nullptr, nullptr, nullptr, nullptr),
            win32::SC_HANDLE{});
  EXPECT_EQ(win32::GetLastError(), win32::kErrorAccessDenied);

  // A handle with only query-status access is refused for starting, deleting, stopping and
  // changing, so no systemctl runs and the unit stays.
  win32::SC_HANDLE query = win32::OpenServiceA(manager, "Pelmor Service",
                                               win32::kServiceQueryStatus);
  ASSERT_NE(query, win32::SC_HANDLE{});
  EXPECT_FALSE(win32::StartServiceA(query, 0, nullptr));
  EXPECT_EQ(win32::GetLastError(), win32::kErrorAccessDenied);
  EXPECT_FALSE(win32::DeleteService(query));
  EXPECT_FALSE(
      win32::ControlService(query, win32::kServiceControlStop, nullptr));
  EXPECT_FALSE(win32::ChangeServiceConfigA(query, 0x10, 3, 1, "/bin/x", nullptr,
                                           nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(win32::GetLastError(), win32::kErrorAccessDenied);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(Exists(kUnit));

  win32::SC_HANDLE start =
      win32::OpenServiceA(manager, "Pelmor Service", win32::kServiceStart);
  const char* argument = "x";
  // A start handle still refuses start arguments, which gives the invalid-parameter error.
  EXPECT_FALSE(win32::StartServiceA(start, 1, &argument));
  EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidParameter);

  // A manager handle is no service handle, and a closed handle is gone.
  EXPECT_FALSE(win32::DeleteService(manager));
  EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidHandle);
  EXPECT_TRUE(win32::CloseServiceHandle(query));
  // A handle that is already closed is invalid, so closing it again fails.
  EXPECT_FALSE(win32::CloseServiceHandle(query));
  EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidHandle);
  EXPECT_TRUE(win32::CloseServiceHandle(start));
  EXPECT_TRUE(win32::CloseServiceHandle(manager));
  // 12345 is a lock value this test never obtained, so unlocking it fails.
  EXPECT_FALSE(win32::UnlockServiceDatabase(win32::SC_LOCK{12345}));
  EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidServiceLock);
}

TEST(ModuleFileNameTest, NamesThisProgram) {
  char buffer[2000];
  // A null module names this program, the same path that /proc/self/exe links to.
  win32::DWORD length =
      win32::GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  std::string expected = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_EQ(std::filesystem::path(buffer).filename(), "service_test");

  char small[5];
  // A 5-byte buffer is filled with the first 4 characters plus a terminator. The call returns the
  // full buffer size and sets the insufficient-buffer error.
  EXPECT_EQ(win32::GetModuleFileNameA(nullptr, small, sizeof small), 5u);
  EXPECT_EQ(win32::GetLastError(), win32::kErrorInsufficientBuffer);
  EXPECT_EQ(std::string(small), expected.substr(0, 4));

  int other_module = 0;
  // An address other than null is not a known module, so the call returns 0.
  EXPECT_EQ(win32::GetModuleFileNameA(&other_module, buffer, sizeof buffer),
            0u);
  EXPECT_EQ(win32::GetLastError(), win32::kErrorModNotFound);
}

}  // namespace
