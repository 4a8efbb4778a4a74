#include "server/mutex.h"

namespace vek::mutex {

void SC::Enter() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!is_in_ && waiters_.empty()) {
    is_in_ = true;
    return;
  }
  Waiter self;
  waiters_.push_back(&self);
  self.granted_changed.wait(lock, [&] { return self.granted; });
  // The releaser left is_in_ set for us.
}

void SC::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!is_in_) return;
  if (waiters_.empty()) {
    is_in_ = false;
    return;
  }
  // Handed over, not freed: a newcomer cannot overtake the queue, and the
  // other waiters sleep on. Notified under the lock, because the waiter
  // owns the condition variable and leaves as soon as it sees `granted`.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->granted_changed.notify_one();
}

}  // namespace vek::mutex
