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
  static std::size_t Waiters(SC& sc) {
    std::lock_guard<std::mutex> lock(sc.mu_);
    return sc.waiters_.size();
  }
};
}  // namespace vek::mutex

namespace {

using namespace std::chrono_literals;
using vek::mutex::SC_Test_Peer;

// Waits until pred holds, for at most a few seconds.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(MutexTest, EnterBlocksUntilAnyThreadReleases) {
  vek::mutex::SC sc;
  sc.Enter();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    sc.Enter();
    entered = true;
  });
  // The waiter cannot pass while the semaphore is held.
  std::thread releaser([&] { sc.Release(); });
  releaser.join();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  waiter.join();
  sc.Release();
  sc.Release();  // releasing a free semaphore is harmless
  sc.Enter();
  sc.Release();
}

TEST(MutexTest, WaitersGetInByArrivalOrder) {
  vek::mutex::SC sc;
  sc.Enter();
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  constexpr int kThreads = 4;
  for (int i = 0; i < kThreads; ++i) {
    // One waiter at a time, so that the arrival order is known.
    threads.emplace_back([&, i] {
      sc.Enter();
      {
        std::lock_guard<std::mutex> lock(order_mu);
        order.push_back(i);
      }
      sc.Release();
    });
    ASSERT_TRUE(
        Eventually([&] { return SC_Test_Peer::Waiters(sc) == i + 1u; }));
  }
  sc.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(MutexTest, HoldGuardsASectionAndReleasesOnException) {
  vek::mutex::SC sc;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        vek::mutex::Hold hold(sc);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  try {
    vek::mutex::Hold hold(sc);
    throw 1;
  } catch (int) {
  }
  vek::mutex::Hold again(sc);  // would block for ever if still held
}

}  // namespace
