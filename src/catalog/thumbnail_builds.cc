#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/blocking_region.h"
#include "catalog/thumbnail.h"
#include "catalog/thumbnail_internal.h"
#include "jpeg/tarsel.h"

// Thumbnail builds: encoding, the bound on builds at once, and the single
// flight by which callers that miss one record share its build.
namespace vek::thumbnail {

namespace internal {

namespace {

// How far a picture's date must lie behind the start of its build for the
// thumbnail to be stored. Dates have whole seconds: a picture written again
// in the second its build started, or still being copied, shows the same
// date after the build as before it.
constexpr std::chrono::seconds kSettleTime{2};

}  // namespace

// The thumbnail encoded as JPEG in memory.
std::string Encode(const images::color::Unbounded_Image& image) {
  const long width = image.Columns();
  const long height = image.Rows();
  tarsel::Jpeg_Memory_Encoder encoder = tarsel::Create_Jpeg_Memory(
      width * height * 4, width, height, tarsel::Jpeg_Type::RVB);
  // Colour rows are stored as the encoder reads them: no copy.
  for (long row = 1; row <= height; ++row) {
    tarsel::Write_Line(encoder, image.Row_Bytes(row));
  }
  tarsel::Jpeg_Buffer buffer = tarsel::Close_Jpeg(encoder);
  const std::span<const tarsel::Byte> bytes = tarsel::Buffer_Bytes(buffer);
  // An encoder that failed while finishing hands back nothing; stored, that
  // would be served as the thumbnail until the picture changes.
  if (bytes.empty()) {
    throw tarsel::Jpeg_Exception("vek-thumbnail: empty encoded thumbnail");
  }
  return std::string(bytes.begin(), bytes.end());
}

// Whether date lies within kSettleTime of now, either side. A date further
// ahead (a camera's clock, kept by the copy) is no sign of a write going
// on: any write now would give the file a date near now, not that one.
bool Recent(const catalog::Timestamp& date,
            std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const sys_days day =
      year_month_day{year{date.Year}, month{static_cast<unsigned>(date.Month)},
                     std::chrono::day{static_cast<unsigned>(date.Day)}};
  const sys_seconds moment =
      day + hours{date.Hour} + minutes{date.Minute} + seconds{date.Second};
  return now - moment < kSettleTime && moment - now < kSettleTime;
}

}  // namespace internal

using internal::Encode;
using internal::Raise_Constraint;
using internal::Recent;

std::string Construct_Thumbnail(const catalog::Image* image, int pixel_budget) {
  if (image == nullptr) Raise_Constraint("access check failed");
  if (pixel_budget < 0) Raise_Constraint("range check failed");
  return Encode(image->Create_Thumbnail(pixel_budget));
}

Built_Jpeg Build_Thumbnail(const catalog::Image* image, int pixel_budget) {
  if (image == nullptr) Raise_Constraint("access check failed");
  if (pixel_budget < 0) Raise_Constraint("range check failed");
  const int budgets[] = {pixel_budget};
  catalog::Built_Thumbnails built = image->Build_Thumbnails(budgets);
  return Built_Jpeg{Encode(*built.thumbnails.at(0)), built.state};
}

void Cache::Stop_Waiting() {
  waits_stopped_.store(true);
  build_slots_.Stop_Waiting();
  base::MutexLock lock(flights_mu_);
  for (auto& [key, flight] : flights_) {
    // Under the flight's lock: a joiner either sees the flag before it
    // waits or is woken here.
    base::MutexLock flight_lock(flight->mu);
    flight->cv.SignalAll();
  }
}

void Cache::Build_Slots::Acquire(When_Full when_full) {
  enum class Refusal { kNone, kFull, kStopped } refusal = Refusal::kNone;
  {
    base::MutexLock lock(mu_);
    while (true) {
      if (queue_.empty() && running_ < slots_) {
        ++running_;
        return;
      }
      if (stopped_) {
        refusal = Refusal::kStopped;
        break;
      }
      if (queue_.size() < max_queued_) break;
      if (when_full == When_Full::kRefuse) {
        refusal = Refusal::kFull;
        break;
      }
      ++waiting_for_room_;
      cv_.Wait(mu_);
      --waiting_for_room_;
    }
    if (refusal == Refusal::kNone) {
      const unsigned long ticket = next_ticket_++;
      queue_.push_back(ticket);
      while (!stopped_ && (queue_.front() != ticket || running_ >= slots_)) {
        cv_.Wait(mu_);
      }
      if (!stopped_) {
        queue_.pop_front();
        ++running_;
        // The next ticket may find a free slot too, and a caller waiting
        // for room in the queue finds some.
        cv_.SignalAll();
        return;
      }
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      refusal = Refusal::kStopped;
    }
  }
  // Raised outside the lock: the exception takes its call stack.
  if (refusal == Refusal::kFull) {
    throw Build_Queue_Full("vek-thumbnail: build queue full");
  }
  throw Build_Stopped("vek-thumbnail: waits for builds stopped");
}

void Cache::Build_Slots::Release() {
  base::MutexLock lock(mu_);
  --running_;
  cv_.SignalAll();
}

void Cache::Build_Slots::Stop_Waiting() {
  base::MutexLock lock(mu_);
  stopped_ = true;
  cv_.SignalAll();
}

void Cache::Build_Slots::Allow_Waiting() {
  base::MutexLock lock(mu_);
  stopped_ = false;
}

Build_Counts Cache::Build_Slots::Counts() const {
  base::MutexLock lock(mu_);
  Build_Counts counts;
  counts.running = running_;
  counts.queued = static_cast<int>(queue_.size());
  counts.waiting_for_room = waiting_for_room_;
  return counts;
}

Build_Counts Cache::Builds() const {
  Build_Counts counts = build_slots_.Counts();
  base::MutexLock lock(flights_mu_);
  counts.joined = joined_;
  return counts;
}

Built_Jpeg Cache::Build(const catalog::Image* image, int pixel_budget,
                        When_Full when_full, const Builder* build) {
  if (image == nullptr) Raise_Constraint("access check failed");
  // Waiting for a slot and building leave the processor to others, or use
  // one of the slots: a thread pool need not count this caller as busy,
  // so cheap requests are not held up behind builds.
  base::Blocking_Region region;
  // A build holds a decoded picture; unbounded, parallel requests would
  // multiply that memory.
  build_slots_.Acquire(when_full);
  struct Slot_Release {
    Build_Slots& slots;
    ~Slot_Release() { slots.Release(); }
  } release{build_slots_};
  for (int tries = 1;; ++tries) {
    try {
      return build != nullptr ? (*build)(image, pixel_budget)
                              : Build_Thumbnail(image, pixel_budget);
    } catch (const catalog::Picture_Changing&) {
      // Read again, the picture is read as it is then; one that keeps
      // changing is left to the caller, who asks again later.
      if (tries == kBuild_Tries || waits_stopped_.load()) throw;
    }
  }
}

Shared_Jpeg Cache::Refresh(const Thumbnail_File& thumbnail_file,
                           const std::string& key, const catalog::Image* image,
                           int pixel_budget, When_Full when_full,
                           const Builder* build,
                           std::optional<catalog::File_State>& read_at,
                           bool& refused) {
  const auto started = std::chrono::system_clock::now();
  const catalog::File_State before = image->Get_State();
  read_at = before;
  // A build that landed between the caller's look and its flight stored
  // the record already.
  bool without_checksum = false;
  if (auto stored = Stored(thumbnail_file, key, before, &without_checksum)) {
    return *std::move(stored);
  }
  // The build read the picture in one state throughout (it raises
  // otherwise): the thumbnail is of that state, which may be a later one
  // than the look above saw.
  Built_Jpeg built = Build(image, pixel_budget, when_full, build);
  read_at = built.state;
  const catalog::File_State state = built.state;
  Shared_Jpeg thumb{std::make_shared<const std::string>(std::move(built.jpeg))};
  // A picture written lately may still be being written; the next call
  // stores it.
  if (Recent(state.date, started)) {
    refused = true;
    return thumb;
  }
  refused = !Store(thumbnail_file, key, state, thumb.View());
  if (!refused && without_checksum) {
    thumbnail_file.Notes->Count_Rebuilt_Without_Checksum();
  }
  return thumb;
}

void Cache::Land(const Flight_Key& key, Flight& flight, Shared_Jpeg thumbnail,
                 bool failed, std::optional<catalog::File_State> read_at,
                 bool refused) {
  // The waiters raise copies of the failure, not the exception object
  // being handled here: that one is this thread's to raise.
  Failure_Kind kind = Failure_Kind::kNone;
  std::optional<base::Exception> failure;
  if (failed) {
    try {
      throw;
    } catch (const Build_Queue_Full& error) {
      kind = Failure_Kind::kQueue_Full;
      failure.emplace(error.Unshared_Copy());
    } catch (const Build_Stopped& error) {
      kind = Failure_Kind::kStopped;
      failure.emplace(error.Unshared_Copy());
    } catch (const catalog::Picture_Changing& error) {
      kind = Failure_Kind::kChanging;
      failure.emplace(error.Unshared_Copy());
    } catch (const base::Exception& error) {
      kind = Failure_Kind::kOther;
      failure.emplace(error.Unshared_Copy());
    } catch (...) {
      // A standard exception: as the reports name it.
      const base::Report report =
          base::Describe(std::current_exception(), base::Stack_Text::kNone);
      kind = Failure_Kind::kOther;
      failure.emplace(report.name, report.message);
    }
  }
  {
    // Callers that come after this see the stored record instead.
    base::MutexLock lock(flights_mu_);
    flights_.erase(key);
  }
  {
    base::MutexLock lock(flight.mu);
    flight.landed = true;
    flight.thumbnail = std::move(thumbnail);
    flight.failure_kind = kind;
    flight.failure = std::move(failure);
    flight.read_at = read_at;
    flight.refused = refused;
  }
  flight.cv.SignalAll();
}

std::string Cache::Get_Thumbnail(const std::string& url_path,
                                 const catalog::Image* image, int pixel_budget,
                                 When_Full when_full, const Builder* build,
                                 bool* store_refused) {
  return std::string(Get_Shared_Thumbnail(url_path, image, pixel_budget,
                                          when_full, build, store_refused)
                         .View());
}

Shared_Jpeg Cache::Get_Shared_Thumbnail(const std::string& url_path,
                                        const catalog::Image* image,
                                        int pixel_budget, When_Full when_full,
                                        const Builder* build,
                                        bool* store_refused) {
  if (pixel_budget < 0) Raise_Constraint("range check failed");
  const Thumbnail_Array* thumbnails = Current();
  const Thumbnail_File* match = nullptr;
  if (thumbnails && image != nullptr) {
    for (const Thumbnail_File& thumbnail_file : *thumbnails) {
      if (thumbnail_file.Scale == pixel_budget) {
        match = &thumbnail_file;
        break;
      }
    }
  }
  if (match == nullptr) {
    return Shared_Jpeg{std::make_shared<const std::string>(
        Build(image, pixel_budget, when_full, build).jpeg)};
  }

  // Made in one piece: this runs on every request.
  std::string_view directory = url_path;
  if (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  const std::string name = image->Get_Name();
  std::string key;
  key.reserve(directory.size() + 1 + name.size());
  key.append(directory).append(1, '/').append(name);
  // Each round ends with this caller's own build, or with a build of the
  // picture at the date this caller saw; a build of another date sends it
  // round again.
  for (bool first_round = true;; first_round = false) {
    // The picture as its lookup saw it, at first: a request has just
    // looked at the file to find it.
    const catalog::File_State looked_up =
        first_round ? image->Looked_Up_State() : image->Get_State();
    if (auto stored = Stored(*match, key, looked_up)) return *std::move(stored);

    const Flight_Key flight_key{pixel_budget, key};
    std::shared_ptr<Flight> flight;
    bool leading = false;
    {
      base::MutexLock lock(flights_mu_);
      auto [it, inserted] = flights_.try_emplace(flight_key);
      if (inserted) it->second = std::make_shared<Flight>();
      flight = it->second;
      leading = inserted;
      if (!leading) ++joined_;
    }
    if (leading) {
      // The waiting callers get the outcome whatever it is.
      std::optional<catalog::File_State> read_at;
      bool refused = false;
      try {
        Shared_Jpeg thumb = Refresh(*match, key, image, pixel_budget, when_full,
                                    build, read_at, refused);
        Land(flight_key, *flight, thumb, false, read_at, refused);
        if (refused && store_refused != nullptr) *store_refused = true;
        return thumb;
      } catch (...) {
        Land(flight_key, *flight, Shared_Jpeg(), true, read_at, false);
        throw;
      }
    }

    Flight& joined = *flight;
    bool landed = false;
    bool same_picture = false;
    bool refused = false;
    Shared_Jpeg thumb;
    Failure_Kind failure_kind = Failure_Kind::kNone;
    std::optional<base::Exception> failure;
    {
      base::Blocking_Region region;
      base::MutexLock lock(joined.mu);
      while (!joined.landed && !waits_stopped_.load()) {
        joined.cv.Wait(joined.mu);
      }
      landed = joined.landed;
      same_picture = joined.read_at == looked_up;
      if (landed && same_picture) {
        thumb = joined.thumbnail;
        failure_kind = joined.failure_kind;
        if (joined.failure) failure.emplace(joined.failure->Unshared_Copy());
        refused = joined.refused;
      }
    }
    {
      base::MutexLock count_lock(flights_mu_);
      --joined_;
    }
    if (!landed) throw Build_Stopped("vek-thumbnail: waits for builds stopped");
    if (!same_picture) continue;
    switch (failure_kind) {
      case Failure_Kind::kNone:
        if (refused && store_refused != nullptr) *store_refused = true;
        return thumb;
      case Failure_Kind::kQueue_Full:
        // The build was a request's, refused; this caller waits for room.
        if (when_full == When_Full::kWait) continue;
        throw Build_Queue_Full(failure->Message());
      case Failure_Kind::kStopped:
        throw Build_Stopped(failure->Message());
      case Failure_Kind::kChanging:
        throw catalog::Picture_Changing(failure->Message(), failure->Detail());
      case Failure_Kind::kOther:
        throw *failure;
    }
  }
}

}  // namespace vek::thumbnail
