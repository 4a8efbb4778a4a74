#ifndef BASE_MUTEX_H_
#define BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

// A mutex that clang's thread-safety analysis knows: state marked
// GUARDED_BY(mu_) may be touched only while mu_ is held. Not reentrant.
// Thread-safe.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds this mutex, where it cannot
  // see it; nothing is checked at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. One thread only.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable over a Mutex that the caller holds around each wait;
// every concurrent waiter must use the same mutex. Waits may wake without a
// signal: callers wait in a loop on their condition, which the analysis
// then checks like any other access. Thread-safe.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mu while waiting, holds it again on return.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, until the deadline at the latest; false when it has passed.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken =
        cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Tells the processor that the caller waits in a loop for another thread.
inline void Cpu_Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Rounds of Cpu_Relax a waiter spends awake before it sleeps: a few
// microseconds.
inline constexpr int kSpin_Rounds = 100;

// Holds a std::mutex that is held only for short lookups, trying to take it
// for a few microseconds awake before sleeping on it: on a few busy cores a
// sleep and a wake-up cost far more than such a wait. One thread only.
class Brief_Lock {
 public:
  explicit Brief_Lock(std::mutex& mu) : mu_(mu) {
    for (int round = 0; round < kSpin_Rounds; ++round) {
      if (mu_.try_lock()) return;
      Cpu_Relax();
    }
    mu_.lock();
  }
  ~Brief_Lock() { mu_.unlock(); }
  Brief_Lock(const Brief_Lock&) = delete;
  Brief_Lock& operator=(const Brief_Lock&) = delete;

 private:
  std::mutex& mu_;
};

}  // namespace base

#endif  // BASE_MUTEX_H_
