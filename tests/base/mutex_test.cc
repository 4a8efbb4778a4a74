/*
 * Exercises base::Mutex, MutexLock and CondVar through a small counter. Four threads add under the
 * lock and signal, while the main thread waits for the total with a deadline. A second test shows
 * WaitUntil giving false once its deadline is past.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A counter whose guarded state the analysis checks in a clang build.
class Counter {
 public:
  // Signals after each addition, still holding the lock, so a waiting WaitFor checks the total
  // again.
  void Add(int amount) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    AddLocked(amount);
    changed_.SignalAll();
  }
  // Waits until the total reaches at least `total`, for 10 s at most.
  bool WaitFor(int total) EXCLUDES(mu_) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    base::MutexLock lock(mu_);
    // The loop checks again after every wake, since a signal may come before the total is reached;
    // on timeout it returns one last check instead of waiting again.
    while (total_ < total) {
      if (!changed_.WaitUntil(mu_, deadline)) return total_ >= total;
    }
    return true;
  }
  int Total() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return total_;
  }

 private:
  void AddLocked(int amount) REQUIRES(mu_) { total_ += amount; }

  base::Mutex mu_;
  base::CondVar changed_;
  int total_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, GuardsStateAcrossThreads) {
  Counter counter;
  {
    std::vector<std::jthread> threads;
    for (int thread_index = 0; thread_index < 4; ++thread_index) {
      threads.emplace_back([&counter] {
        for (int i = 0; i < 1000; ++i) counter.Add(1);
      });
    }
    EXPECT_TRUE(counter.WaitFor(4000));
  }
  EXPECT_EQ(counter.Total(), 4000);
}

TEST(MutexTest, WaitUntilReturnsFalseOnceTheDeadlineHasPassed) {
  base::Mutex mutex;
  base::CondVar never_signalled;
  base::MutexLock lock(mutex);
  EXPECT_FALSE(never_signalled.WaitUntil(mutex, Clock::now()));
}

}  // namespace
