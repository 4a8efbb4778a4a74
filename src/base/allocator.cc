#include "base/allocator.h"

#include <malloc.h>

namespace base {

void Bound_Allocator_Retention() {
  ::mallopt(M_MMAP_THRESHOLD, kMmap_Threshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrim_Threshold);
  ::mallopt(M_ARENA_MAX, kArena_Max);
}

Idle_Trimmer::Idle_Trimmer(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { Run(); }) {}

Idle_Trimmer::~Idle_Trimmer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stop_changed_.notify_all();
  thread_.join();
}

namespace {

// Bytes in the free chunks of the arenas; trimming leaves them counted.
std::size_t Free_Bytes() { return ::mallinfo2().fordblks; }

}  // namespace

void Idle_Trimmer::Run() {
  std::uint64_t seen = work_.load(std::memory_order_relaxed);
  // Once per idle stretch, unless much was freed since: a second trim would
  // find nothing to give back.
  bool trimmed = false;
  std::size_t free_at_trim = 0;
  std::unique_lock lock(mu_);
  while (!stop_changed_.wait_for(lock, interval_, [this] { return stop_; })) {
    const std::uint64_t now = work_.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      trimmed = false;
      continue;
    }
    const std::size_t free_bytes = Free_Bytes();
    if (trimmed && free_bytes < free_at_trim + kRetrim_Bytes) continue;
    trimmed = true;
    // Outside the lock: a stop need not wait for the trim.
    lock.unlock();
    ::malloc_trim(0);
    free_at_trim = Free_Bytes();
    trims_.fetch_add(1);
    lock.lock();
  }
}

}  // namespace base
