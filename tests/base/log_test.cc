/*
 * Checks the logger's formatting and output handling: the minute-resolution time prefix, the
 * DEBUG, INFO and ERROR levels with their on/off switches, escaping of control characters in debug
 * and info texts, cutting of overlong messages, a single standard-error notice per failing output,
 * and swapping the output file while other threads write. The fixture captures written text
 * through Log_Capture and turns the global switches back on after each test. The other tests save
 * the current output and set it back when done.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/escape.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Nanoseconds per second; the time-of-day values handed to Time_Prefix are counted in nanoseconds.
constexpr std::int64_t kSecond = 1000000000;

// The prefix shows only hours and minutes, unpadded, after rounding to the nearest whole second
// with a half rounding up. So 9:07:59.5 becomes 9:8, and 23:59:59.5 becomes 24:0 rather than
// wrapping to 0:0 of the next day, while kSecond / 2 - 1 ns stays at 0:0.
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
    // Labels any failure with the case's expected text.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(vek::log::Time_Prefix(5, 3, 2007, c.nanoseconds_of_day),
              c.expected);
  }
}

// TearDown turns the global Debug_Log and Info_Log switches back on, since a test that turns them
// off would otherwise hide lines in every later test.
class LogOutputTest : public testing::Test {
 protected:
  void TearDown() override {
    vek::log::Debug_Log = true;
    vek::log::Info_Log = true;
  }
  std::string Written() const { return log_.Text(); }
  test_support::Log_Capture log_;
};

// Plain Log writes at DEBUG level, a context shows in brackets even when empty, and an error
// message keeps its raw newline. With both switches off, plain Log, debug and info lines vanish,
// while errors are still written.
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

// Debug and info texts have their control characters written as escapes while a tab stays, so a
// forged prefix inside a request stays on the same line. Error texts keep real newlines, so
// "stack\nline" spans two lines.
TEST_F(LogOutputTest, RequestTextsCannotStartALineOfTheirOwn) {
  vek::log::debug::Log("Browsing", "a\n(1-1-2000 0:0) ERROR - x\r\x01\tb");
  vek::log::info::Log("user x\ny");
  vek::log::error::Log("stack\nline");
  std::vector<std::string> lines;
  std::istringstream text(Written());
  for (std::string line; std::getline(text, line);) {
    // The first ") " is the time prefix's own, since the prefix comes before the message; the
    // error's continuation line has no prefix and is kept whole.
    const std::size_t prefix = line.find(") ");
    lines.push_back(prefix == std::string::npos ? line
                                                : line.substr(prefix + 2));
  }
  EXPECT_THAT(lines,
              testing::ElementsAre(
                  "DEBUG - [Browsing] a\\n(1-1-2000 0:0) ERROR - x\\r\\x01\tb",
                  "INFO - user x\\ny", "ERROR - stack", "line"));
}

// 60 * 1024 = 61440 bytes. Text beyond kMax_Message_Bytes is dropped, and the marker gives the
// full length. The info line's "[c] " counts toward the limit, so 4 fewer q's fit and the marker
// says 61444. A field already cut by Cut_Field passes through, leaving only its own marker.
TEST_F(LogOutputTest, OverlongMessagesAreCut) {
  const std::string query(60 * 1024, 'q');
  const std::string cut =
      std::string(vek::log::kMax_Message_Bytes, 'q') + "[... 61440 bytes]";
  vek::log::Log(query);
  vek::log::info::Log("c", query);
  vek::log::Log(base::Cut_Field(query));
  EXPECT_THAT(
      test_support::Untimed_Lines(Written()),
      testing::ElementsAre(
          "DEBUG - " + cut,
          "INFO - [c] " + std::string(vek::log::kMax_Message_Bytes - 4, 'q') +
              "[... 61444 bytes]",
          "DEBUG - " + std::string(base::kMax_Field_Bytes, 'q') +
              "[... 61440 bytes]"));
}

// An output opened for the log, closed by whoever lets it go last.
std::shared_ptr<std::FILE> Owned(std::FILE* file) {
  // A shared_ptr made from a null pointer still calls its deleter, with null, so the check keeps
  // fclose away from a failed fopen.
  return std::shared_ptr<std::FILE>(file, [](std::FILE* owned) {
    if (owned != nullptr) std::fclose(owned);
  });
}

// A full disk: every write fails, and standard error hears of it once.
TEST(LogFailureTest, AFailingOutputIsToldOnceOnStandardError) {
  // Every write to /dev/full fails with "No space left on device"; where the device is missing,
  // the test is skipped.
  std::shared_ptr<std::FILE> full = Owned(std::fopen("/dev/full", "w"));
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  // Saved and set back right after the writes, so later tests log to the usual output again.
  std::shared_ptr<std::FILE> previous = vek::log::Current_Output();
  vek::log::Set_Output(full);
  testing::internal::CaptureStderr();
  // Three failing writes, two errors and one info, yet the expected text holds a single notice
  // carrying the system's error text.
  vek::log::Log_Error("first");
  vek::log::Log_Error("second");
  vek::log::Log_Info("third");
  std::string told = testing::internal::GetCapturedStderr();
  vek::log::Set_Output(previous);
  EXPECT_EQ(told,
            "pelmor: writing the log failed (No space left on device); "
            "further log lines may be lost\n");

  // An output that works again is told of anew when it fails.
  std::shared_ptr<std::FILE> again = Owned(std::fopen("/dev/full", "w"));
  ASSERT_NE(again, nullptr);
  vek::log::Set_Output(again);
  testing::internal::CaptureStderr();
  vek::log::Log_Error("fourth");
  told = testing::internal::GetCapturedStderr();
  vek::log::Set_Output(previous);
  EXPECT_THAT(told, testing::HasSubstr("writing the log failed"));
}

// The host's way of replacing the output: set the new one, let the old one
// go. Threads writing all the while never meet a closed file (which the
// address sanitizer reports), and each replaced file is closed once no line
// holds it.
TEST(LogOutputReplacementTest, ReplacedOutputsCloseOnlyAfterTheirLastLine) {
  // Every output opens the same file in append mode, so each writer's line lands in one file
  // whichever output it used.
  constexpr int kWriters = 4;
  constexpr int kReplacements = 1000;
  test_support::Temp_Dir dir;
  const std::filesystem::path path = dir.Path() / "log.txt";
  std::shared_ptr<std::FILE> previous = vek::log::Current_Output();
  std::atomic<int> closed{0};
  // Each output made here counts its close in closed, so the test can tell when the logger has let
  // it go.
  auto open_output = [&] {
    std::FILE* file = std::fopen(path.c_str(), "a");
    EXPECT_NE(file, nullptr);
    return std::shared_ptr<std::FILE>(file, [&closed](std::FILE* owned) {
      if (owned != nullptr) std::fclose(owned);
      ++closed;
    });
  };
  vek::log::Set_Output(open_output());
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&done] {
      while (!done.load()) vek::log::Log_Error("a line of a writer");
    });
  }
  // Each Set_Output drops the logger's hold on the previous file while writers may still be using
  // it.
  for (int i = 0; i < kReplacements; ++i) vek::log::Set_Output(open_output());
  done = true;
  for (std::thread& writer : writers) writer.join();
  // Setting the saved output back releases the last file opened here; the writers have been
  // joined, so nothing else holds any of them.
  vek::log::Set_Output(previous);
  // The 1000 replacements plus the first output make 1001 files, and each must have been closed
  // once.
  EXPECT_EQ(closed.load(), kReplacements + 1);
  std::ifstream in(path);
  std::string line;
  // Every line must end with the whole message, so lines from concurrent writers never run into
  // one another.
  while (std::getline(in, line)) {
    ASSERT_THAT(line, testing::EndsWith("ERROR - a line of a writer"));
  }
}

}  // namespace
