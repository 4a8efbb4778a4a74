// How much memory the process's allocator keeps after the work: large
// blocks go back to the system when freed, the arenas are few, and their
// free pages are given back whenever the process is idle.
#ifndef BASE_ALLOCATOR_H_
#define BASE_ALLOCATOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace base {

// Blocks of this size or more (decoded and resized pictures, the encoded
// thumbnails of large budgets) are mapped on their own, so that freeing one
// gives its pages back at once. A fixed value also keeps the allocator from
// raising it after the first large free and from then on keeping such
// blocks in its arenas.
inline constexpr int kMmap_Threshold = 1 << 20;
// Free space kept at the top of an arena when a block is freed. Fixing the
// mapping threshold also fixes this one at the allocator's 128 KiB, which
// gave back and faulted in again, request after request, the few MB that
// concurrent directory pages of a thousand pictures use. The idle trimmer
// gives this space back once the load ends.
inline constexpr int kTrim_Threshold = 16 << 20;
// Arenas shared by all threads. Each arena keeps the free space of its
// busiest moment, so the default of one per worker thread multiplies what
// stays resident after a load.
inline constexpr int kArena_Max = 2;
// Without any request for this long, the process counts as idle.
inline constexpr std::chrono::seconds kIdle_Interval{5};
// Free space in the arenas, gained since the last trim of an idle stretch,
// that is worth another trim.
inline constexpr std::size_t kRetrim_Bytes = std::size_t{4} << 20;

// Sets kMmap_Threshold, kTrim_Threshold and kArena_Max. Call first in main,
// before any thread exists. Thread-compatible.
void Bound_Allocator_Retention();

// Gives the free pages inside the allocator's arenas back to the system
// (malloc_trim) after every `interval` in which no work was noted, on a
// thread of its own; so also after a prefetch walk, which notes nothing.
// It trims once per idle stretch, and again when memory freed while idle
// (expired sessions) has grown the arenas' free space by kRetrim_Bytes.
// Thread-safe; Note_Work is one relaxed atomic increment.
class Idle_Trimmer {
 public:
  explicit Idle_Trimmer(std::chrono::milliseconds interval = kIdle_Interval);
  // Stops and joins the thread.
  ~Idle_Trimmer();
  Idle_Trimmer(const Idle_Trimmer&) = delete;
  Idle_Trimmer& operator=(const Idle_Trimmer&) = delete;

  // One piece of work (a request) began.
  void Note_Work() { work_.fetch_add(1, std::memory_order_relaxed); }
  // How many times the thread has trimmed.
  std::uint64_t Trims() const { return trims_.load(); }

 private:
  void Run();

  const std::chrono::milliseconds interval_;
  std::atomic<std::uint64_t> work_{0};
  std::atomic<std::uint64_t> trims_{0};
  std::mutex mu_;
  std::condition_variable stop_changed_;
  bool stop_ = false;   // guarded by mu_
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace base

#endif  // BASE_ALLOCATOR_H_
