#ifndef BASE_LOG_REPEATS_H_
#define BASE_LOG_REPEATS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vek::log {

// Bounds the error lines of the errors that any client can cause again at
// will, kind by kind (a kind: the error's name and the place it was raised
// from). The first error of a kind is written in full by the caller; the
// repeats of that kind in the minute after it add no line of their own, and
// once that minute has passed one error line tells how many there were:
// "<shown> - 1532 more in the last minute". The next error of the kind after
// that minute is written in full again and starts a new minute. So a flood
// of one kind writes two lines a minute, whatever its rate.
//
// At most kMax_Kinds kinds are followed at once; past them, the errors of
// new kinds share one count ("errors of other kinds"). The clock is the
// caller's: every operation takes the time it is called at. Thread-safe;
// count lines are written outside the lock.
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMax_Kinds = 256;
  // Writes one count line; null: as an error line.
  using Writer = void (*)(std::string_view line);

  explicit Repeats(Clock::duration window = std::chrono::minutes(1),
                   Writer write = nullptr);
  Repeats(const Repeats&) = delete;
  Repeats& operator=(const Repeats&) = delete;

  // One error of kind at now. True when its line is to be written in full
  // (the first of its minute), false when it is only counted. shown names
  // the kind in its count line (the error's one-line text, cut and escaped
  // by the caller); the first of a minute's is kept. When the errors
  // counted in a minute showed other texts than the first, the count line
  // names the kind instead, kind_name (the error's name) followed by
  // " (several messages)", so as not to pass them all off as the first;
  // without a kind_name it keeps the first text. Writes first the count
  // lines of the minutes that now has ended.
  bool Admit(const std::string& kind, std::string_view shown,
             Clock::time_point now, std::string_view kind_name = {});

  // Writes the count line of every minute ended by now that counted
  // repeats, and forgets every ended minute.
  void Flush(Clock::time_point now);

  // Writes the count line of every minute that counted repeats, ended or
  // not, and forgets them all: at stop, so no count is lost.
  void Flush_All();

  // The number of kinds followed now.
  std::size_t Kinds() const;

 private:
  struct Minute {
    Clock::time_point end;
    std::string shown;
    std::uint64_t repeats = 0;
    std::string kind_name;
    // A repeat showed another text than shown.
    bool mixed = false;
  };

  // Takes the minutes ended by now (all when all is set) out of minutes_,
  // and returns the count lines of those that counted repeats.
  std::vector<std::string> Take_Ended(Clock::time_point now, bool all)
      REQUIRES(mu_);
  void Write(const std::vector<std::string>& lines) const;

  const Clock::duration window_;
  const Writer write_;
  mutable base::Mutex mu_;
  std::map<std::string, Minute> minutes_ GUARDED_BY(mu_);
  // No minute of minutes_ ends before it: Admit looks for ended minutes only
  // from then on.
  Clock::time_point next_end_ GUARDED_BY(mu_) = Clock::time_point::max();
};

// Calls repeats.Flush once every period on a thread of its own, so that a
// count line is written soon after its minute ends, also when no error of
// any kind follows. The destructor stops and joins the thread, then calls
// Flush_All. Thread-safe.
class Repeats_Ticker {
 public:
  Repeats_Ticker(Repeats& repeats, Repeats::Clock::duration period);
  ~Repeats_Ticker();
  Repeats_Ticker(const Repeats_Ticker&) = delete;
  Repeats_Ticker& operator=(const Repeats_Ticker&) = delete;

 private:
  void Run();

  Repeats& repeats_;
  const Repeats::Clock::duration period_;
  base::Mutex mu_;
  base::CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace vek::log

#endif  // BASE_LOG_REPEATS_H_
