/*
 * Tests the logging helpers. Time_Prefix turns a day, month, year and nanoseconds since midnight
 * into a "(d-m-y h:m) " prefix. The log calls write a prefix, a level, an optional bracketed
 * context and the message to the stream given to Set_Output. The fixture points that stream at a
 * temporary file.
 */
#include "catalog/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr std::int64_t kSecond = 1000000000;

TEST(LogTest, TimePrefixRoundsToTheNearestSecond) {
  // Half a second rounds up, so 23:59:59.5 gives "24:0" without wrapping to the next day, while
  // kSecond / 2 - 1 stays at "0:0".
  struct Case {
    std::int64_t ns;
    const char* expected;
  } cases[] = {
      {(9 * 3600 + 7 * 60 + 31) * kSecond, "(5-3-2007 9:7) "},
      {(9 * 3600 + 7 * 60 + 59) * kSecond + kSecond / 2, "(5-3-2007 9:8) "},
      {(23 * 3600 + 59 * 60 + 59) * kSecond + 7 * kSecond / 10,
       "(5-3-2007 24:0) "},
      {(23 * 3600 + 59 * 60 + 59) * kSecond + kSecond / 2, "(5-3-2007 24:0) "},
      {3 * kSecond / 10, "(5-3-2007 0:0) "},
      {kSecond / 2 - 1, "(5-3-2007 0:0) "},
      {(10 * 3600 + 59 * 60 + 59) * kSecond + kSecond / 2, "(5-3-2007 11:0) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(vek::log::Time_Prefix(5, 3, 2007, c.ns), c.expected);
  }
}

class LogOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    vek::log::Set_Output(file_);
  }
  // Output is detached before the file closes, and both switches are set back, since they are
  // namespace-level state shared by every test.
  void TearDown() override {
    vek::log::Set_Output(nullptr);
    std::fclose(file_);
    vek::log::Debug_Log = true;
    vek::log::Info_Log = true;
  }
  // Flushes before rewinding so that buffered log lines are in the file when it is read back.
  std::string Written() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
      text.append(buffer, n);
    }
    return text;
  }
  std::FILE* file_ = nullptr;
};

// An empty context still prints "[]", a message with a newline is written as is, and Log_Error
// ignores both switches.
TEST_F(LogOutputTest, LevelsContextsAndSwitches) {
  vek::log::Log("skipping");
  vek::log::debug::Log("Touch", "m");
  vek::log::info::Log("", "");
  vek::log::error::Log("multi\nline");
  vek::log::Debug_Log = false;
  vek::log::Info_Log = false;
  vek::log::Log("hidden");
  vek::log::debug::Log("c", "hidden");
  vek::log::Log_Info("hidden");
  vek::log::Log_Error("always");
  EXPECT_THAT(Written(),
              testing::MatchesRegex(
                  "\\([0-9]+-[0-9]+-[0-9]+ [0-9]+:[0-9]+\\) DEBUG - skipping\n"
                  "\\(.*\\) DEBUG - \\[Touch\\] m\n"
                  "\\(.*\\) INFO - \\[\\] \n"
                  "\\(.*\\) ERROR - multi\nline\n"
                  "\\(.*\\) ERROR - always\n"));
}

}  // namespace
