/*
 * Tests the parts of hotplug_pelmor that need no separate process: the query URL built for the
 * main server, the port check in Send_Message, the reader that watches console input for Q, and
 * the console host's callbacks. Translation is process-wide state that can be set only once.
 * TranslationIsSetOnce therefore expects it empty, and the two mail tests read whatever value it
 * was left with.
 */
#include "hotplug/hotplug_pelmor.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hotplug/console.h"
#include "hotplug/hotplug_pelmor_cb.h"
#include "server/server.h"
#include "support/host_mail_check.h"
#include "web/url.h"

namespace {

// Each root is sent as "/root/.*" in P1. Spaces and the characters & = # + % ? ; are
// percent-encoded, UTF-8 bytes go out as %C3%A9, and / . * : stay as they are.
TEST(HotplugPelmorTest, MessageUrlKeepsUsualValuesAndEncodesTheRest) {
  struct Case {
    std::string root;
    std::string url;
  } cases[] = {
      {"photos",
       "http://main:2222/AWS_Com?HOST=vm&NAME=REGISTER&P1=/photos/.*"
       "&P2=http://vm:8080/"},
      {"my photos&x=1#top+%",
       "http://main:2222/AWS_Com?HOST=vm&NAME=REGISTER"
       "&P1=/my%20photos%26x%3D1%23top%2B%25/.*&P2=http://vm:8080/"},
      {"\xc3\xa9t\xc3\xa9?a;b",
       "http://main:2222/AWS_Com?HOST=vm&NAME=REGISTER"
       "&P1=/%C3%A9t%C3%A9%3Fa%3Bb/.*&P2=http://vm:8080/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::string p1 = "/" + c.root + "/.*";
    std::string url = hotplug_pelmor::Message_URL(
        "main", 2222, "vm", "REGISTER", {p1, "http://vm:8080/"});
    EXPECT_EQ(url, c.url);
    // The main server gets the values back as they were.
    auto pairs = web::url::Decode_Query(url.substr(url.find('?') + 1));
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"P1", p1}));
  }
  // With one parameter only P1 is appended.
  EXPECT_EQ(hotplug_pelmor::Message_URL("h", 1, "l", "UNREGISTER", {"/p/.*"}),
            "http://h:1/AWS_Com?HOST=l&NAME=UNREGISTER&P1=/p/.*");
}

TEST(HotplugPelmorTest, SendMessageRefusesRegisterPortsOutsideTcpRange) {
  // 0 and 65536 lie just outside 1 to 65535, and both must raise Constraint_Error.
  for (int port : {0, 65536}) {
    SCOPED_TRACE(port);
    EXPECT_THROW(
        hotplug_pelmor::Send_Message("127.0.0.1", port, "REGISTER", {"/p/.*"}),
        base::Constraint_Error);
  }
}

TEST(KeyReaderTest, OnlyTheUpperCaseQKeyCounts) {
  struct Case {
    bool terminal;
    std::string chunk;
    bool has_q;
  } cases[] = {
      {true, "Q", true},
      {true, "q", false},
      {true, "abcq\n", false},
      {true, "xyQz", true},
      {true, "\x1bOQ", false},     // F2
      {true, "\x1b[1;2Q", false},  // Shift-F2
      {true, "\x1b[15~", false},   // F5
      {true, "\x1bQ", false},      // Alt-Q
      {true,
       "\x1b[A"
       "Q",
       true},  // cursor up, then Q
      {true, "\x1b", false},
      {false, "q", false},
      {false, "qQ", true},
      {false, "\x1bOQ", true},  // from a pipe every byte is a key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.terminal << " " << testing::PrintToString(c.chunk));
    // A new reader for each case, so that no half-read escape sequence carries over from an
    // earlier chunk.
    hotplug_pelmor::Key_Reader reader(c.terminal);
    EXPECT_EQ(reader.Feed(c.chunk), c.has_q);
  }
}

TEST(HotplugPelmorCbTest, TranslationIsSetOnce) {
  EXPECT_EQ(hotplug_pelmor_cb::Translation(), "");
  hotplug_pelmor_cb::Set_Translation("/photos");
  EXPECT_EQ(hotplug_pelmor_cb::Translation(), "/photos");
  // A second setting fails even with a different value, and the first one is kept.
  EXPECT_THROW(hotplug_pelmor_cb::Set_Translation("/other"),
               base::Constraint_Error);
  EXPECT_EQ(hotplug_pelmor_cb::Translation(), "/photos");
}

// The console host answers "send" through the same mail bounds and notes as
// the service host.
TEST(HotplugPelmorCbTest, MailIsWiredAsOnTheServiceHost) {
  // Translation() is read when this test runs, after TranslationIsSetOnce has set it to "/photos"
  // if the tests run in file order.
  test_support::Expect_Mail_Wiring(
      [](const vek::config::Server_Config_Info& config) {
        vek::server::Init(config.Catalogs, config);
      },
      hotplug_pelmor_cb::Translation(), hotplug_pelmor_cb::Hotplug);
}

// The console host's mailings: bounded, and their answers true.
TEST(HotplugPelmorCbTest, MailingsEndAsTheServiceHostsDo) {
  test_support::Expect_Mailing_Outcomes(
      [](const vek::config::Server_Config_Info& config) {
        vek::server::Init(config.Catalogs, config);
      },
      hotplug_pelmor_cb::Translation(), hotplug_pelmor_cb::Hotplug);
}

}  // namespace
