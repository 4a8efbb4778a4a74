#include "server/mutex.h"

namespace vek::mutex {

void SC::Enter() {
  std::unique_lock<std::mutex> lock(mu_);
  // Tickets keep the arrival order: only the oldest waiter may take the
  // semaphore when it becomes free.
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] { return !is_in_ && serving_ == ticket; });
  is_in_ = true;
  ++serving_;
}

void SC::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    is_in_ = false;
  }
  changed_.notify_all();
}

}  // namespace vek::mutex
