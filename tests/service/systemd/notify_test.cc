/*
 * Tests the notify helpers without a dispatcher. Parse_Address turns a NOTIFY_SOCKET value into a
 * sockaddr_un and its length. Report_Text builds the datagram text from a SERVICE_STATUS, whether
 * a stop was already announced, and an optional reason. State_Name and State_Code map state
 * numbers to names and back. Each test walks a table of cases, with SCOPED_TRACE naming the
 * failing one.
 */
#include "service/systemd/notify.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// The size limits follow the 108-byte sun_path. A path of 107 characters plus its NUL fits but one
// more does not. An abstract name turns "@" into a leading NUL and needs no terminator, so 107
// name bytes fit and 108 do not.
TEST(NotifyTest, AddressesArePathsOrAbstractNames) {
  struct Case {
    std::string name;
    bool valid;
    bool abstract;
  } cases[] = {
      {"/run/systemd/notify", true, false},
      {"@sd-notify", true, true},
      {"@x", true, true},
      {"", false, false},
      {"@", false, false},
      {"run/notify", false, false},
      {"vsock:2:1234", false, false},
      {"/" + std::string(106, 'a'), true, false},
      {"/" + std::string(107, 'a'), false, false},
      {"@" + std::string(107, 'a'), true, true},
      {"@" + std::string(108, 'a'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = win32::notify::Parse_Address(c.name);
    ASSERT_EQ(address.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(address->address.sun_family, AF_UNIX);
    // length counts the sockaddr header up to sun_path plus the address bytes.
    std::size_t base = offsetof(sockaddr_un, sun_path);
    if (c.abstract) {
      EXPECT_EQ(address->address.sun_path[0], '\0');
      // An abstract address's length has no trailing NUL, so the name is the length - base - 1
      // bytes after the leading NUL.
      EXPECT_EQ(std::string(address->address.sun_path + 1,
                            address->length - base - 1),
                c.name.substr(1));
    } else {
      EXPECT_EQ(std::string(address->address.sun_path), c.name);
      // A path's length includes its NUL, so "/run/systemd/notify" (19 characters) gives base +
      // 20.
      EXPECT_EQ(address->length, base + c.name.size() + 1);
    }
  }
}

// A nonzero wait hint in milliseconds becomes EXTEND_TIMEOUT_USEC times 1000. For example 2000
// gives 2000000, and 0xFFFFFFFF gives 4294967295000, which needs more than 32 bits. A zero hint
// omits the field, and running and paused ignore the hint. States 0 and 8 give empty text.
TEST(NotifyTest, ReportTextPerState) {
  struct Case {
    win32::DWORD state;
    win32::DWORD wait_hint;
    bool stop_announced;
    const char* text;
  } cases[] = {
      {win32::kServiceRunning, 0, false, "READY=1\nSTATUS=RUNNING"},
      {win32::kServiceRunning, 900, false, "READY=1\nSTATUS=RUNNING"},
      {win32::kServiceStopped, 0, false, "STOPPING=1\nSTATUS=STOPPED"},
      {win32::kServiceStopPending, 2000, false,
       "STOPPING=1\nSTATUS=STOP_PENDING\nEXTEND_TIMEOUT_USEC=2000000"},
      {win32::kServiceStopPending, 0, false, "STOPPING=1\nSTATUS=STOP_PENDING"},
      // Once announced, the stop is not announced again.
      {win32::kServiceStopped, 0, true, "STATUS=STOPPED"},
      {win32::kServiceStopPending, 2000, true,
       "STATUS=STOP_PENDING\nEXTEND_TIMEOUT_USEC=2000000"},
      {win32::kServiceStartPending, 1, false,
       "STATUS=START_PENDING\nEXTEND_TIMEOUT_USEC=1000"},
      {win32::kServiceContinuePending, 1500, false,
       "STATUS=CONTINUE_PENDING\nEXTEND_TIMEOUT_USEC=1500000"},
      {win32::kServicePausePending, 0xFFFFFFFF, false,
       "STATUS=PAUSE_PENDING\nEXTEND_TIMEOUT_USEC=4294967295000"},
      {win32::kServicePaused, 700, false, "STATUS=PAUSED"},
      {0, 0, false, ""},
      {8, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " hint " << c.wait_hint
                                    << (c.stop_announced ? " announced" : ""));
    win32::SERVICE_STATUS status;
    status.CurrentState = c.state;
    status.WaitHint = c.wait_hint;
    EXPECT_EQ(win32::notify::Report_Text(status, c.stop_announced), c.text);
  }
}

// A reason replaces the state name in STATUS for stopped and running reports, and an empty reason
// falls back to the name. Pending states ignore the reason. Control characters \n, \r, \t and \x7F
// become spaces.
TEST(NotifyTest, StoppedAndRunningReportsCarryTheirReasonAsOneField) {
  const std::string long_reason =
      std::string(win32::notify::kMax_Reason - 1, 'x') + "\xC3\xA9" + "tail";
  struct Case {
    win32::DWORD state;
    bool stop_announced;
    std::string reason;
    std::string text;
  } cases[] = {
      {win32::kServiceStopped, false, "the log could not be opened: \"l\": x",
       "STOPPING=1\nSTATUS=the log could not be opened: \"l\": x"},
      {win32::kServiceStopped, true, "why", "STATUS=why"},
      // A running service tells what its operator should know.
      {win32::kServiceRunning, false, "running; 2 warnings",
       "READY=1\nSTATUS=running; 2 warnings"},
      {win32::kServiceRunning, false, "", "READY=1\nSTATUS=RUNNING"},
      // A pending state has none.
      {win32::kServiceStopPending, true, "why", "STATUS=STOP_PENDING"},
      {win32::kServiceStartPending, true, "why", "STATUS=START_PENDING"},
      {win32::kServiceStopped, false, "", "STOPPING=1\nSTATUS=STOPPED"},
      // Control characters would start fields of their own.
      {win32::kServiceStopped, true, "a\nREADY=1\rb\tc\x7F",
       "STATUS=a READY=1 b c "},
      // Cut before a character that does not fit whole.
      {win32::kServiceStopped, true, long_reason,
       "STATUS=" + long_reason.substr(0, win32::notify::kMax_Reason - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    win32::SERVICE_STATUS status;
    status.CurrentState = c.state;
    EXPECT_EQ(win32::notify::Report_Text(status, c.stop_announced, c.reason),
              c.text);
  }
}

// Every state from 1 to 7 has a nonempty name that maps back to the same number. The lowercase
// "running" and the empty string map to no state.
TEST(NotifyTest, StateNamesRoundTrip) {
  for (win32::DWORD state = 1; state <= 7; ++state) {
    std::string_view name = win32::notify::State_Name(state);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(win32::notify::State_Code(name), state);
  }
  EXPECT_EQ(win32::notify::State_Code("running"), std::nullopt);
  EXPECT_EQ(win32::notify::State_Code(""), std::nullopt);
}

}  // namespace
