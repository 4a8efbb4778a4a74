#include "base/allocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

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

// Memory freed during an idle stretch that was trimmed already (sessions
// that expire) is given back by another trim. The sanitizers' allocator
// keeps its own books, which the trimmer does not read.
TEST(IdleTrimmerTest, TrimsAgainWhenMuchWasFreedWhileIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the allocator is the sanitizer's";
#endif
  base::Idle_Trimmer trimmer(1ms);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (trimmer.Trims() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GT(trimmer.Trims(), 0u);
  {
    // Small blocks, which stay in the arenas when freed.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < 4 * base::kRetrim_Bytes / 1024; ++i) {
      blocks.push_back(std::make_unique<char[]>(1024));
      blocks.back()[0] = 1;
    }
    // Held past the others, as newer sessions are: what they free stays
    // inside the arena instead of shrinking its top at once.
    auto pin = std::make_unique<char[]>(1024);
    pin[0] = 1;
    const std::uint64_t trims = trimmer.Trims();
    blocks.clear();
    while (trimmer.Trims() == trims &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_GT(trimmer.Trims(), trims);
  }
}

}  // namespace
