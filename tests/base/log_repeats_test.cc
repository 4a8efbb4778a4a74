#include "base/log_repeats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = vek::log::Repeats::Clock;
using test_support::Log_Capture;
using test_support::Untimed_Lines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The lines written since the last call, without their time prefix.
std::vector<std::string> Lines(Log_Capture& log) {
  std::string text = log.Take();
  if (text.empty()) return {};
  return Untimed_Lines(text);
}

// A flood of one kind writes its first line in full and then one count
// line a minute; the first after a minute is written in full again.
TEST(RepeatsTest, FirstOfAMinuteInFullThenOneCountLine) {
  Log_Capture log;
  vek::log::Repeats repeats;
  const Clock::time_point start{};
  EXPECT_TRUE(repeats.Admit("A@1", "A: one", start));
  for (int i = 1; i <= 1532; ++i) {
    EXPECT_FALSE(repeats.Admit("A@1", "A: other text", start + i * 30ms));
  }
  repeats.Flush(start + 59s);
  EXPECT_THAT(Lines(log), IsEmpty());
  repeats.Flush(start + 60s);
  EXPECT_THAT(Lines(log),
              ElementsAre("ERROR - A: one - 1532 more in the last minute"));
  // The minute is over: the next is the first of a new one.
  EXPECT_TRUE(repeats.Admit("A@1", "A: two", start + 61s));
  EXPECT_FALSE(repeats.Admit("A@1", "A: two", start + 62s));
  // An ended minute is told by the next error too, without a flush.
  EXPECT_TRUE(repeats.Admit("B@2", "B: one", start + 122s));
  EXPECT_THAT(Lines(log),
              ElementsAre("ERROR - A: two - 1 more in the last minute"));
}

// Kinds are counted apart; a minute without repeats writes no count line,
// and a stop writes the counts of the minutes not ended yet.
TEST(RepeatsTest, KindsApartAndNothingLostAtStop) {
  Log_Capture log;
  vek::log::Repeats repeats;
  const Clock::time_point start{};
  struct Case {
    const char* kind;
    int seconds;
    bool first;
  } cases[] = {
      {"A@1", 0, true},  {"B@1", 1, true},   {"A@2", 2, true},
      {"A@1", 3, false}, {"B@1", 4, false},  {"B@1", 5, false},
      {"C@1", 30, true}, {"A@1", 59, false}, {"A@1", 61, true},
      {"B@1", 62, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " at " << c.seconds << " s");
    EXPECT_EQ(repeats.Admit(c.kind, c.kind, start + c.seconds * 1s), c.first);
  }
  EXPECT_THAT(Lines(log),
              ElementsAre("ERROR - A@1 - 2 more in the last minute",
                          "ERROR - B@1 - 2 more in the last minute"));
  EXPECT_FALSE(repeats.Admit("C@1", "C@1", start + 63s));
  repeats.Flush_All();
  EXPECT_THAT(Lines(log),
              ElementsAre("ERROR - C@1 - 1 more in the last minute"));
  EXPECT_EQ(repeats.Kinds(), 0u);
}

// However many kinds come, the table stays bounded: past the bound they
// share one count.
TEST(RepeatsTest, KindsPastTheBoundShareOneCount) {
  Log_Capture log;
  vek::log::Repeats repeats;
  const Clock::time_point start{};
  const std::size_t extra = 1000;
  std::size_t written = 0;
  for (std::size_t i = 0; i < vek::log::Repeats::kMax_Kinds + extra; ++i) {
    const std::string kind = "K@" + std::to_string(i);
    if (repeats.Admit(kind, kind, start)) ++written;
  }
  EXPECT_EQ(written, vek::log::Repeats::kMax_Kinds + 1);
  EXPECT_EQ(repeats.Kinds(), vek::log::Repeats::kMax_Kinds + 1);
  repeats.Flush(start + 60s);
  EXPECT_THAT(Lines(log), ElementsAre("ERROR - errors of other kinds - " +
                                      std::to_string(extra - 1) +
                                      " more in the last minute"));
  EXPECT_EQ(repeats.Kinds(), 0u);
}

// Many threads at once: every error is either written or counted.
TEST(RepeatsTest, ThreadsAtOnceLoseNoCount) {
  Log_Capture log;
  vek::log::Repeats repeats;
  const Clock::time_point start{};
  std::atomic<int> written{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          if (repeats.Admit("A@1", "A", start + 1ms * i)) ++written;
        }
      });
    }
  }
  EXPECT_EQ(written.load(), 1);
  repeats.Flush_All();
  EXPECT_THAT(Lines(log),
              ElementsAre("ERROR - A - 1999 more in the last minute"));
}

// The ticker writes a count soon after its minute ends, with no further
// error, and the counts of the minutes not ended when it stops.
TEST(RepeatsTest, TickerWritesCountsWithoutFurtherErrors) {
  Log_Capture log;
  vek::log::Repeats short_minutes(10ms);
  vek::log::Repeats long_minutes(std::chrono::hours(1));
  {
    vek::log::Repeats_Ticker short_ticker(short_minutes, 1ms);
    vek::log::Repeats_Ticker long_ticker(long_minutes, 1ms);
    EXPECT_TRUE(long_minutes.Admit("B@1", "B", Clock::now()));
    EXPECT_FALSE(long_minutes.Admit("B@1", "B", Clock::now()));
    EXPECT_TRUE(short_minutes.Admit("A@1", "A", Clock::now()));
    short_minutes.Admit("A@1", "A", Clock::now());
    const Clock::time_point deadline = Clock::now() + 30s;
    while (short_minutes.Kinds() != 0 && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(short_minutes.Kinds(), 0u);
    EXPECT_EQ(long_minutes.Kinds(), 1u);
  }
  EXPECT_EQ(long_minutes.Kinds(), 0u);
  const std::vector<std::string> lines = Lines(log);
  EXPECT_THAT(lines,
              ::testing::Contains("ERROR - B - 1 more in the last minute"));
  EXPECT_LE(lines.size(), 2u);
}

}  // namespace

namespace {

// A count of errors of one kind whose texts differed names the kind, not
// the first text; one of a single text keeps that text.
TEST(RepeatsTest, ACountOfSeveralMessagesNamesTheKind) {
  Log_Capture log;
  vek::log::Repeats repeats;
  const Clock::time_point start{};
  EXPECT_TRUE(repeats.Admit("S@1", "S: size is not an integer", start, "S"));
  EXPECT_FALSE(repeats.Admit("S@1", "S: size is 0", start + 1s, "S"));
  EXPECT_FALSE(
      repeats.Admit("S@1", "S: size is not an integer", start + 2s, "S"));
  EXPECT_TRUE(repeats.Admit("N@2", "N: vek-server:321", start, "N"));
  EXPECT_FALSE(repeats.Admit("N@2", "N: vek-server:321", start + 1s, "N"));
  repeats.Flush(start + 60s);
  EXPECT_THAT(Lines(log),
              testing::UnorderedElementsAre(
                  "ERROR - S (several messages) - 2 more in the last minute",
                  "ERROR - N: vek-server:321 - 1 more in the last minute"));
}

}  // namespace
