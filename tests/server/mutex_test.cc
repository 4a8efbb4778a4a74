#include "server/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::mutex {
// Tickets handed out so far: Enter takes one before it waits.
struct SC_Test_Peer {
  static std::size_t Waiters(SC& semaphore) {
    std::lock_guard<std::mutex> lock(semaphore.mu_);
    return semaphore.waiters_.size();
  }
};
}  // namespace vek::mutex

namespace {

using namespace std::chrono_literals;
using vek::mutex::SC_Test_Peer;

// Waits until pred holds, for at most a few seconds.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(MutexTest, EnterBlocksUntilAnyThreadReleases) {
  vek::mutex::SC semaphore;
  semaphore.Enter();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    semaphore.Enter();
    entered = true;
  });
  // The waiter cannot pass while the semaphore is held.
  std::thread releaser([&] { semaphore.Release(); });
  releaser.join();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  waiter.join();
  semaphore.Release();
  semaphore.Release();  // releasing a free semaphore is harmless
  semaphore.Enter();
  semaphore.Release();
}

TEST(MutexTest, WaitersGetInByArrivalOrder) {
  vek::mutex::SC semaphore;
  semaphore.Enter();
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  constexpr int kThreads = 4;
  for (int i = 0; i < kThreads; ++i) {
    // One waiter at a time, so that the arrival order is known.
    threads.emplace_back([&, i] {
      semaphore.Enter();
      {
        std::lock_guard<std::mutex> lock(order_mu);
        order.push_back(i);
      }
      semaphore.Release();
    });
    ASSERT_TRUE(
        Eventually([&] { return SC_Test_Peer::Waiters(semaphore) == i + 1u; }));
  }
  semaphore.Release();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(MutexTest, HoldGuardsASectionAndReleasesOnException) {
  vek::mutex::SC semaphore;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int worker = 0; worker < 4; ++worker) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        vek::mutex::Hold hold(semaphore);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 4000);
  try {
    vek::mutex::Hold hold(semaphore);
    throw 1;
  } catch (int) {
  }
  vek::mutex::Hold again(semaphore);  // would block for ever if still held
}

}  // namespace
