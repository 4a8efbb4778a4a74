#include "base/allocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Idle from the start: the trimmer trims after its first interval.
TEST(IdleTrimmerTest, TrimsWhenIdle) {
  base::Idle_Trimmer trimmer(1ms);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (trimmer.Trims() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GT(trimmer.Trims(), 0u);
}

// Going away does not wait for the interval to end.
TEST(IdleTrimmerTest, StopsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  {
    base::Idle_Trimmer trimmer(std::chrono::hours(1));
    trimmer.Note_Work();
    EXPECT_EQ(trimmer.Trims(), 0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
