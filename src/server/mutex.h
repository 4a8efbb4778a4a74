#ifndef SERVER_MUTEX_H_
#define SERVER_MUTEX_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace vek::mutex {

// A two-state semaphore. Enter blocks while the semaphore is held and lets
// waiting callers in by order of arrival; Release frees it. No owner is
// recorded (any thread may release) and it is not reentrant: a second Enter
// from the holder blocks for ever. Releasing a free semaphore does nothing.
// Thread-safe.
class SC {
 public:
  SC() = default;
  SC(const SC&) = delete;
  SC& operator=(const SC&) = delete;

  void Enter();
  void Release();

 private:
  friend struct SC_Test_Peer;

  // One waiting caller, on its own stack: Release hands the semaphore
  // straight to the oldest one. A caller first waits a few microseconds
  // awake, as holders keep it only for a map operation; only one that went
  // to sleep needs waking.
  struct Waiter {
    std::condition_variable granted_changed;
    std::atomic<bool> granted{false};
    bool sleeping = false;  // guarded by mu_
  };

  std::mutex mu_;
  bool is_in_ = false;           // guarded by mu_
  std::deque<Waiter*> waiters_;  // guarded by mu_; oldest first
};

// Holds an SC from construction to destruction, so the semaphore is freed
// on every path out of a scope, exceptions included. One thread only.
class Hold {
 public:
  explicit Hold(SC& semaphore) : semaphore_(semaphore) { semaphore_.Enter(); }
  ~Hold() { semaphore_.Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  SC& semaphore_;
};

}  // namespace vek::mutex

#endif  // SERVER_MUTEX_H_
