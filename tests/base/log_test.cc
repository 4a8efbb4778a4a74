#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

constexpr std::int64_t kSecond = 1000000000;

TEST(LogTest, TimePrefixRoundsToTheNearestSecond) {
  struct Case {
    std::int64_t nanoseconds_of_day;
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
    EXPECT_EQ(vek::log::Time_Prefix(5, 3, 2007, c.nanoseconds_of_day),
              c.expected);
  }
}

class LogOutputTest : public testing::Test {
 protected:
  void TearDown() override {
    vek::log::Debug_Log = true;
    vek::log::Info_Log = true;
  }
  std::string Written() const { return log_.Text(); }
  test_support::Log_Capture log_;
};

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

TEST_F(LogOutputTest, RequestTextsCannotStartALineOfTheirOwn) {
  vek::log::debug::Log("Browsing", "a\n(1-1-2000 0:0) ERROR - x\r\x01\tb");
  vek::log::info::Log("user x\ny");
  vek::log::error::Log("stack\nline");
  std::vector<std::string> lines;
  std::istringstream text(Written());
  for (std::string line; std::getline(text, line);) {
    const std::size_t prefix = line.find(") ");
    lines.push_back(prefix == std::string::npos ? line
                                                : line.substr(prefix + 2));
  }
  EXPECT_THAT(lines,
              testing::ElementsAre(
                  "DEBUG - [Browsing] a\\n(1-1-2000 0:0) ERROR - x\\r\\x01\tb",
                  "INFO - user x\\ny", "ERROR - stack", "line"));
}

// A full disk: every write fails, and standard error hears of it once.
TEST(LogFailureTest, AFailingOutputIsToldOnceOnStandardError) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  std::FILE* previous = vek::log::Current_Output();
  vek::log::Set_Output(full);
  testing::internal::CaptureStderr();
  vek::log::Log_Error("first");
  vek::log::Log_Error("second");
  vek::log::Log_Info("third");
  std::string told = testing::internal::GetCapturedStderr();
  vek::log::Set_Output(previous);
  std::fclose(full);
  EXPECT_EQ(told,
            "pelmor: writing the log failed (No space left on device); "
            "further log lines may be lost\n");

  // An output that works again is told of anew when it fails.
  std::FILE* again = std::fopen("/dev/full", "w");
  ASSERT_NE(again, nullptr);
  vek::log::Set_Output(again);
  testing::internal::CaptureStderr();
  vek::log::Log_Error("fourth");
  told = testing::internal::GetCapturedStderr();
  vek::log::Set_Output(previous);
  std::fclose(again);
  EXPECT_THAT(told, testing::HasSubstr("writing the log failed"));
}

}  // namespace
