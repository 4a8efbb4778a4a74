/*
 * Counts repeated errors kind by kind in a map from kind to a Minute holding its end time, shown
 * text, repeat count and mixed flag, all under mu_. Admit opens or bumps a kind's entry and
 * reports whether the error opens a minute. Admit, Flush and Flush_All collect count lines through
 * Take_Ended, which also recomputes next_end_, and write them only after the lock is released.
 * Repeats_Ticker calls Flush on its own thread each period, then calls Flush_All once that thread
 * is joined.
 */
#include "base/log_repeats.h"

#include <utility>

#include "base/log.h"

namespace vek::log {

namespace {

// The kind that new kinds share once kMax_Kinds are followed.
constexpr char kOther_Kinds[] = "";
constexpr char kOther_Kinds_Shown[] = "errors of other kinds";

}  // namespace

Repeats::Repeats(Clock::duration window, Writer write)
    : window_(window), write_(write) {}

bool Repeats::Admit(const std::string& kind, std::string_view shown,
                    Clock::time_point now, std::string_view kind_name) {
  std::vector<std::string> lines;
  bool first = false;
  {
    base::MutexLock lock(mu_);
    // The map is walked only once now reaches the earliest end. With next_end_ at 60 s, an Admit
    // at 30 s skips the scan.
    if (now >= next_end_) lines = Take_Ended(now, false);
    auto minute = minutes_.find(kind);
    // A kind already followed keeps its own entry even when the map is full. Only a new kind goes
    // to the shared entry.
    if (minute == minutes_.end() && minutes_.size() >= kMax_Kinds) {
      minute = minutes_.find(kOther_Kinds);
      if (minute == minutes_.end()) {
        // The shared kind may pass the bound by one: it is the last.
        minute =
            minutes_
                .emplace(kOther_Kinds, Minute{now + window_, kOther_Kinds_Shown,
                                              0, "", false})
                .first;
        // Keeps next_end_ the earliest end, or Admit and Flush would skip the scan past this
        // minute's end.
        if (minute->second.end < next_end_) next_end_ = minute->second.end;
        first = true;
      } else {
        ++minute->second.repeats;
      }
    } else if (minute == minutes_.end()) {
      minute = minutes_
                   .emplace(kind, Minute{now + window_, std::string(shown), 0,
                                         std::string(kind_name), false})
                   .first;
      if (minute->second.end < next_end_) next_end_ = minute->second.end;
      first = true;
    } else {
      // Counts only the errors after the first, so "5 more" means six in all.
      ++minute->second.repeats;
      // The count then names the kind, not the first of its messages.
      if (shown != minute->second.shown) minute->second.mixed = true;
    }
  }
  // Runs the writer without mu_ held, so it may itself log.
  Write(lines);
  return first;
}

void Repeats::Flush(Clock::time_point now) {
  std::vector<std::string> lines;
  {
    base::MutexLock lock(mu_);
    if (now < next_end_) return;
    lines = Take_Ended(now, false);
  }
  Write(lines);
}

void Repeats::Flush_All() {
  std::vector<std::string> lines;
  {
    base::MutexLock lock(mu_);
    lines = Take_Ended(Clock::time_point::max(), true);
  }
  Write(lines);
}

std::size_t Repeats::Kinds() const {
  base::MutexLock lock(mu_);
  return minutes_.size();
}

std::vector<std::string> Repeats::Take_Ended(Clock::time_point now, bool all) {
  std::vector<std::string> lines;
  // With no minute left it stays at the maximum, and scans stop until a new minute opens.
  next_end_ = Clock::time_point::max();
  for (auto minute = minutes_.begin(); minute != minutes_.end();) {
    if (all || minute->second.end <= now) {
      if (minute->second.repeats > 0) {
        const Minute& ended = minute->second;
        const std::string counted =
            ended.mixed && !ended.kind_name.empty()
                ? ended.kind_name + " (several messages)"
                : ended.shown;
        lines.push_back(counted + " - " +
                        std::to_string(minute->second.repeats) +
                        " more in the last minute");
      }
      // Erased even without repeats, so the kind's next error opens a new minute and is written in
      // full.
      minute = minutes_.erase(minute);
    } else {
      if (minute->second.end < next_end_) next_end_ = minute->second.end;
      ++minute;
    }
  }
  return lines;
}

void Repeats::Write(const std::vector<std::string>& lines) const {
  for (const std::string& line : lines) {
    if (write_ != nullptr) {
      write_(line);
    } else {
      error::Log(line);
    }
  }
}

Repeats_Ticker::Repeats_Ticker(Repeats& repeats,
                               Repeats::Clock::duration period)
    : repeats_(repeats), period_(period), thread_([this] { Run(); }) {}

Repeats_Ticker::~Repeats_Ticker() {
  {
    base::MutexLock lock(mu_);
    // Set under mu_, so Run cannot miss it between testing it and waiting.
    stopping_ = true;
  }
  wake_.SignalAll();
  thread_.join();
  repeats_.Flush_All();
}

void Repeats_Ticker::Run() {
  while (true) {
    {
      base::MutexLock lock(mu_);
      // Fixed before the loop, so a wake without a signal does not lengthen the period.
      const Repeats::Clock::time_point deadline =
          Repeats::Clock::now() + period_;
      while (!stopping_ && Repeats::Clock::now() < deadline) {
        wake_.WaitUntil(mu_, deadline);
      }
      if (stopping_) return;
    }
    // Outside the ticker's lock: Flush writes lines.
    repeats_.Flush(Repeats::Clock::now());
  }
}

}  // namespace vek::log
