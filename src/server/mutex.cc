#include "server/mutex.h"

#include "base/mutex.h"

namespace vek::mutex {

void SC::Enter() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!is_in_ && waiters_.empty()) {
    is_in_ = true;
    return;
  }
  Waiter self;
  waiters_.push_back(&self);
  lock.unlock();
  // The releaser left is_in_ set for us once granted is set.
  for (int round = 0; round < base::kSpin_Rounds; ++round) {
    if (self.granted.load(std::memory_order_acquire)) return;
    base::Cpu_Relax();
  }
  lock.lock();
  self.sleeping = true;
  self.granted_changed.wait(
      lock, [&] { return self.granted.load(std::memory_order_acquire); });
}

void SC::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!is_in_) return;
  if (waiters_.empty()) {
    is_in_ = false;
    return;
  }
  // Handed over, not freed: a newcomer cannot overtake the queue, and the
  // other waiters wait on. A waiter still awake may leave (and its Waiter
  // go) as soon as it sees `granted`, so nothing of it is touched after;
  // a sleeping one is notified under the lock, which it needs to leave.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  const bool sleeping = next->sleeping;
  next->granted.store(true, std::memory_order_release);
  if (sleeping) next->granted_changed.notify_one();
}

}  // namespace vek::mutex
