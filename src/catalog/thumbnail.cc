#include "catalog/thumbnail.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/blocking_region.h"
#include "base/log.h"
#include "base/processors.h"
#include "catalog/crc32c.h"
#include "catalog/url.h"
#include "jpeg/tarsel.h"

namespace vek::thumbnail {

namespace {

constexpr std::size_t kMaxScales = 1000;

// Builds that may wait for a slot, per slot: enough to absorb a page of
// thumbnails asked at once, few enough that a waiting request is answered
// within a few builds' time instead of holding its connection.
constexpr int kQueuedBuildsPerSlot = 4;

// How far a picture's date must lie behind the start of its build for the
// thumbnail to be stored. Dates have whole seconds: a picture written again
// in the second its build started, or still being copied, shows the same
// date after the build as before it.
constexpr std::chrono::seconds kSettleTime{2};

// How long the walk stops building for a database that dropped a store for
// lack of room, before it tries one store again.
constexpr auto kRoom_Retry = std::chrono::minutes(1);

// Pictures whose failure the walk remembers, so as to write it once: past
// this, it forgets them all and writes each again once.
constexpr std::size_t kMax_Walk_Failures = 1u << 16;

// The shortest JPEG data: its start and end markers.
constexpr std::size_t kMinJpegBytes = 4;

[[noreturn]] void Raise_Constraint(const char* what) {
  throw base::Constraint_Error(std::string("vek-thumbnail: ") + what);
}

// A decimal integer with blanks around it and an optional "+", at least 1.
int To_Scale(std::string_view piece) {
  std::size_t first = piece.find_first_not_of(' ');
  if (first == std::string_view::npos) Raise_Constraint("empty scale");
  std::size_t last = piece.find_last_not_of(' ');
  std::string_view text = piece.substr(first, last - first + 1);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) Raise_Constraint("scale is no integer");
  long long value = 0;
  for (char character : text) {
    if (character < '0' || character > '9')
      Raise_Constraint("scale is no integer");
    value = value * 10 + (character - '0');
    if (value > std::numeric_limits<int>::max()) {
      Raise_Constraint("scale out of range");
    }
  }
  if (value < 1) Raise_Constraint("scale below 1");
  return static_cast<int>(value);
}

void Log_Error_Line() {
  vek::log::Log_Error(base::Error_Text(std::current_exception()));
}

// The error line of a picture the walk failed to build, which names it: the
// exception's own text may not (a decoder names no file).
void Log_Picture_Error_Line(const std::string& key, int scale) {
  vek::log::Log_Error("picture " + key + ", budget " + std::to_string(scale) +
                      " - " + base::Error_Text(std::current_exception()));
}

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

// Whether a stored value can be served: a date and JPEG data with its start
// and end markers. What a damaged file most often gives (a cut value,
// foreign bytes at either end) is caught without decoding anything.
bool Looks_Whole(std::string_view value) {
  if (value.size() < catalog::kTimestampBytes + kMinJpegBytes) return false;
  const std::string_view jpeg = value.substr(catalog::kTimestampBytes);
  return jpeg.substr(0, 2) == "\xff\xd8" &&
         jpeg.substr(jpeg.size() - 2) == "\xff\xd9";
}

// The checksum record of a thumbnail record, in the file beside its
// database: the CRC-32C of the whole value (date and JPEG bytes) followed
// by the 16 bytes after it, then the picture's size and change time in
// nanoseconds when the thumbnail was built; little-endian, 4 + 8 + 8 bytes.
constexpr std::size_t kSumBytes = 20;
constexpr std::size_t kSumStateAt = 4;

void Put_Little_Endian(char* to, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) {
    to[k] = static_cast<char>(value >> (8 * k));
  }
}

// At most 8 bytes.
std::uint64_t Get_Little_Endian(std::string_view from) {
  std::uint64_t value = 0;
  // Read on every serve: one load where the processor's order is this one.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, from.data(), std::min(from.size(), sizeof value));
    return value;
  }
  for (std::size_t k = from.size(); k-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(from[k]);
  }
  return value;
}

std::array<char, kSumBytes> Make_Sum(std::string_view value,
                                     const catalog::File_State& state) {
  std::array<char, kSumBytes> sum{};
  Put_Little_Endian(sum.data() + kSumStateAt,
                    static_cast<std::uint64_t>(state.size), 8);
  Put_Little_Endian(sum.data() + kSumStateAt + 8,
                    static_cast<std::uint64_t>(state.change_time_ns), 8);
  const std::uint32_t crc = crc32c::Extend(
      crc32c::Value(value),
      std::string_view(sum.data() + kSumStateAt, kSumBytes - kSumStateAt));
  Put_Little_Endian(sum.data(), crc, 4);
  return sum;
}

std::string_view View(const std::array<char, kSumBytes>& sum) {
  return std::string_view(sum.data(), sum.size());
}

enum class Record_State {
  kFresh,  // the thumbnail of the picture as it is now
  kStale,  // of the picture as it was before
  // Dated as the picture, without a checksum, in a database written before
  // checksums were kept: decoded once.
  kUnchecked,
  // Without a checksum in a database that has had its checksum file: the
  // checksum was lost (a recovery, a file set aside), so nothing vouches
  // for the bytes.
  kWithout_Checksum,
  kDamaged,  // its bytes, or those of its checksum, are not as stored
};

// What a stored value (with its checksum record, when there is one) is
// worth for the picture in state, in a database being upgraded or not. Why
// it is damaged goes to *problem.
Record_State Examine(std::string_view value,
                     const std::optional<dbmstorage::File_Type::Value>& sum,
                     const catalog::File_State& state, bool upgrading,
                     std::string* problem) {
  if (!Looks_Whole(value)) {
    *problem = "no dated JPEG data";
    return Record_State::kDamaged;
  }
  if (sum) {
    const std::string_view bytes = sum->View();
    if (bytes.size() != kSumBytes ||
        Get_Little_Endian(bytes.substr(0, kSumStateAt)) !=
            crc32c::Extend(crc32c::Value(value), bytes.substr(kSumStateAt))) {
      *problem = "its checksum differs";
      return Record_State::kDamaged;
    }
    const std::string_view size = bytes.substr(kSumStateAt, 8);
    const std::string_view change_time = bytes.substr(kSumStateAt + 8);
    const bool same_file =
        static_cast<std::int64_t>(Get_Little_Endian(size)) == state.size &&
        static_cast<std::int64_t>(Get_Little_Endian(change_time)) ==
            state.change_time_ns;
    return same_file && catalog::From_Bytes(value) == state.date
               ? Record_State::kFresh
               : Record_State::kStale;
  }
  if (!upgrading) return Record_State::kWithout_Checksum;
  return catalog::From_Bytes(value) == state.date ? Record_State::kUnchecked
                                                  : Record_State::kStale;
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

// Whether Get_Thumbnail, asked now, would build the thumbnail of image for
// the scale: none stored, a damaged one, one without its checksum, or one of
// the picture as it was. A guess: the record and its checksum are read
// apart, and a store may come between.
bool Needs_Build(const Thumbnail_Array& scales, const std::string& key,
                 const catalog::File_State& image_state, int scale) {
  for (const Thumbnail_File& thumbnail_file : scales) {
    if (thumbnail_file.Scale != scale) continue;
    const auto stored = thumbnail_file.File->Find(key);
    if (!stored) return true;
    std::string problem;
    const Record_State state =
        Examine(stored->View(), thumbnail_file.Sums->Find(key), image_state,
                thumbnail_file.Notes->Upgrading(), &problem);
    return state != Record_State::kFresh && state != Record_State::kUnchecked;
  }
  return false;
}

// The walk's builder for one directory: when a picture is built for a
// budget, the later budgets that decode it at the same reduction and are due
// are built from the same decode, and wait here for their turn. Each one is
// exactly what building it alone gives; one whose picture changed meanwhile
// is built again. One thread only.
class Shared_Decodes {
 public:
  // Bytes of thumbnails kept waiting at most: beyond, budgets are built
  // alone.
  static constexpr std::size_t kMaxWaitingBytes = 32u << 20;

  Shared_Decodes(const Thumbnail_Array& scales, std::string url_path)
      : scales_(scales), url_path_(std::move(url_path)) {}

  std::string Build(const catalog::Image* image, int budget) {
    const catalog::File_State state = image->Get_State();
    auto waiting = waiting_.find({image, budget});
    if (waiting != waiting_.end()) {
      Waiting ready = std::move(waiting->second);
      waiting_.erase(waiting);
      waiting_bytes_ -= ready.jpeg.size();
      if (ready.state == state) return std::move(ready.jpeg);
    }
    std::vector<int> budgets{budget};
    // A picture that may still be being written is not stored (see
    // Cache::Refresh), so nothing of it is built ahead.
    if (waiting_bytes_ < kMaxWaitingBytes &&
        !Recent(state.date, std::chrono::system_clock::now())) {
      const std::string key =
          vek::url::StripLastDelimiter(url_path_) + "/" + image->Get_Name();
      for (const Thumbnail_File& thumbnail_file : scales_) {
        // Nothing is built that a database short of room cannot store.
        if (thumbnail_file.Scale <= budget || thumbnail_file.Notes->Paused() ||
            waiting_.contains({image, thumbnail_file.Scale}) ||
            std::find(budgets.begin(), budgets.end(), thumbnail_file.Scale) !=
                budgets.end()) {
          continue;
        }
        if (Needs_Build(scales_, key, state, thumbnail_file.Scale)) {
          budgets.push_back(thumbnail_file.Scale);
        }
      }
    }
    auto thumbnails = image->Create_Thumbnails(budgets);
    std::string first = Encode(*thumbnails.at(0));
    for (std::size_t k = 1; k < budgets.size() && k < thumbnails.size(); ++k) {
      if (!thumbnails[k]) continue;
      std::string jpeg = Encode(*thumbnails[k]);
      waiting_bytes_ += jpeg.size();
      waiting_[{image, budgets[k]}] = Waiting{state, std::move(jpeg)};
    }
    return first;
  }

 private:
  struct Waiting {
    catalog::File_State state;
    std::string jpeg;
  };

  const Thumbnail_Array& scales_;
  const std::string url_path_;
  std::map<std::pair<const catalog::Image*, int>, Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
};

std::string With_Date(const catalog::Timestamp& date, std::string_view jpeg) {
  const auto bytes = catalog::To_Bytes(date);
  std::string value(bytes.begin(), bytes.end());
  value.append(jpeg);
  return value;
}

}  // namespace

Scale_Array Read(std::string_view text) {
  Scale_Array scales;
  if (text.empty()) return scales;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (scales.size() == kMaxScales) Raise_Constraint("too many scales");
    scales.push_back(To_Scale(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return scales;
}

std::string Thumbnail_File_Name(const std::string& thumbnail_directory_path,
                                int scale) {
  return thumbnail_directory_path + "/thumbnails_ " + std::to_string(scale) +
         ".db";
}

std::string Checksum_File_Name(const std::string& thumbnail_directory_path,
                               int scale) {
  return Thumbnail_File_Name(thumbnail_directory_path, scale) + ".sum";
}

std::string Directories_File_Name(const std::string& thumbnail_directory_path) {
  return thumbnail_directory_path + "/Directories_date.db";
}

std::string Construct_Thumbnail(const catalog::Image* image, int pixel_budget) {
  if (image == nullptr) Raise_Constraint("access check failed");
  if (pixel_budget < 0) Raise_Constraint("range check failed");
  return Encode(image->Create_Thumbnail(pixel_budget));
}

std::shared_ptr<const std::string> Checked_Records::Find(
    std::string_view key, const catalog::File_State& state) const {
  base::Brief_Lock lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || it->second->state != state) return nullptr;
  return it->second->value;
}

void Checked_Records::Remember(std::string_view key,
                               std::shared_ptr<const std::string> value,
                               const catalog::File_State& state) {
  Entry entry{std::string(key), std::move(value), state};
  const std::size_t size = Entry_Bytes(entry);
  if (size > kMax_Value_Bytes) return;
  base::Brief_Lock lock(mu_);
  Forget_Locked(key);
  entries_.push_front(std::move(entry));
  index_.emplace(entries_.front().key, entries_.begin());
  bytes_ += size;
  while (bytes_ > kMax_Bytes) Forget_Locked(entries_.back().key);
}

void Checked_Records::Forget(std::string_view key) {
  base::Brief_Lock lock(mu_);
  Forget_Locked(key);
}

void Checked_Records::Forget_Locked(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  const auto entry = it->second;
  bytes_ -= Entry_Bytes(*entry);
  index_.erase(it);
  entries_.erase(entry);
}

void Database_Notes::Short_Of_Room() {
  base::MutexLock lock(mu_);
  // The requests' refusals within the wait do not prolong it; the one
  // that ends it, the walk's try, starts the next.
  const auto now = clock_();
  if (!short_of_room_.load() || now >= next_try_) next_try_ = now + kRoom_Retry;
  short_of_room_.store(true);
}

void Database_Notes::Room_Found() {
  if (!short_of_room_.load()) return;
  base::MutexLock lock(mu_);
  short_of_room_.store(false);
}

bool Database_Notes::Paused() const {
  if (!short_of_room_.load()) return false;
  base::MutexLock lock(mu_);
  return short_of_room_.load() && clock_() < next_try_;
}

Cache::Cache(std::chrono::milliseconds pause, int max_builds, Clock clock)
    : clock_(clock ? std::move(clock)
                   : [] { return std::chrono::steady_clock::now(); }),
      directories_modification_(clock_),
      max_builds_(max_builds > 0 ? max_builds : base::Processors()),
      build_slots_(max_builds_, kQueuedBuildsPerSlot * max_builds_),
      prefetch_(this, pause) {}

Cache::~Cache() { Stop(); }

Thumbnail_Array Cache::Thumbnails() const {
  const Thumbnail_Array* current = Current();
  return current ? *current : Thumbnail_Array();
}

void Cache::Init(const std::string& thumbnail_directory_path,
                 const Scale_Array& scales, catalog::Directory* directory_root,
                 bool launch_prefetch_task) {
  using vek::log::debug::Log;
  waits_stopped_.store(false);
  build_slots_.Allow_Waiting();
  Log("Init", "Thumnail_Directory_path :" + thumbnail_directory_path);
  auto thumbnails = std::make_unique<Thumbnail_Array>();
  thumbnails->reserve(scales.size());
  Log("Init", "Initializing the gdbm cache files");
  for (int scale : scales) {
    if (scale < 1) Raise_Constraint("scale below 1");
    auto file = std::make_shared<dbmstorage::File_Type>(clock_);
    file->Open(Thumbnail_File_Name(thumbnail_directory_path, scale), false);
    // A database without its checksum file was written before checksums
    // were kept: only there does a record without one stand for itself.
    const std::string sums_name =
        Checksum_File_Name(thumbnail_directory_path, scale);
    struct stat status {};
    const bool upgrading =
        ::stat(sums_name.c_str(), &status) != 0 && errno == ENOENT;
    auto sums = std::make_shared<dbmstorage::File_Type>(clock_);
    sums->Open(sums_name, false);
    thumbnails->push_back(
        Thumbnail_File{scale, std::move(file), std::move(sums),
                       std::make_shared<Checked_Records>(),
                       std::make_shared<Database_Notes>(upgrading, clock_)});
  }
  Log("Init", "Initialization done");
  Log("Init", "reordering the scales");
  // Largest first; a scale given twice keeps its first database in front.
  std::stable_sort(thumbnails->begin(), thumbnails->end(),
                   [](const Thumbnail_File& left, const Thumbnail_File& right) {
                     return left.Scale > right.Scale;
                   });
  Log("Init", "Reordering done");
  Log("Init", "Opening the update database for prefetching");
  // The scales are put in use only once every file is open: when this open
  // fails, their databases close with the local array.
  directories_modification_.Open(
      Directories_File_Name(thumbnail_directory_path), false);
  {
    base::MutexLock lock(mu_);
    directory_path_ = thumbnail_directory_path;
    published_.push_back(std::move(thumbnails));
    current_.store(published_.back().get(), std::memory_order_release);
  }
  Log("Init", "Update database opened");
  if (launch_prefetch_task) {
    Log("Init", "Launching background prefetch task");
    prefetch_.Load_Thumbnails("", directory_root);
  }
}

void Cache::Stop() {
  is_closing_.store(true);
  Stop_Waiting();
  prefetch_.Is_Closed(false);
}

void Cache::Close() {
  is_closing_.store(true);
  // The walk may be waiting for a slot behind requests' builds.
  Stop_Waiting();
  vek::log::debug::Log("Close", "Sync with the background thread");
  prefetch_.Is_Closed(true);
  vek::log::debug::Log("Close", "Sync done");
  Log_Rebuilt_Without_Checksum();
  if (const Thumbnail_Array* thumbnails = Current()) {
    for (const Thumbnail_File& thumbnail_file : *thumbnails) {
      thumbnail_file.File->Close();
      thumbnail_file.Sums->Close();
    }
  }
  directories_modification_.Close();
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

std::string Cache::Build(const catalog::Image* image, int pixel_budget,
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
  return build != nullptr ? (*build)(image, pixel_budget)
                          : thumbnail::Construct_Thumbnail(image, pixel_budget);
}

base::Mutex& Cache::Record_Lock(int scale, std::string_view key) const {
  const std::size_t hash =
      std::hash<std::string_view>()(key) ^ static_cast<std::size_t>(scale);
  return record_locks_[hash % kRecord_Locks];
}

Cache::Record_Pair Cache::Read_Pair(const Thumbnail_File& thumbnail_file,
                                    const std::string& key) const {
  base::MutexLock lock(Record_Lock(thumbnail_file.Scale, key));
  Record_Pair pair;
  pair.record = thumbnail_file.File->Find(key);
  if (pair.record) pair.sum = thumbnail_file.Sums->Find(key);
  return pair;
}

std::optional<Shared_Jpeg> Cache::Stored(const Thumbnail_File& thumbnail_file,
                                         const std::string& key,
                                         const catalog::File_State& state,
                                         bool* without_checksum) {
  if (auto checked = thumbnail_file.Checked->Find(key, state)) {
    return Shared_Jpeg{std::move(checked), catalog::kTimestampBytes};
  }
  const Record_Pair pair = Read_Pair(thumbnail_file, key);
  if (!pair.record) return std::nullopt;
  // Served from the value itself, which never changes: no copy.
  const Shared_Jpeg jpeg{pair.record->Shared(), catalog::kTimestampBytes};
  std::string problem;
  switch (Examine(pair.record->View(), pair.sum, state,
                  thumbnail_file.Notes->Upgrading(), &problem)) {
    case Record_State::kFresh:
      thumbnail_file.Checked->Remember(key, jpeg.bytes, state);
      return jpeg;
    case Record_State::kStale:
      return std::nullopt;
    case Record_State::kWithout_Checksum:
      if (without_checksum != nullptr) *without_checksum = true;
      return std::nullopt;
    case Record_State::kUnchecked:
      return Checked_Once(thumbnail_file, key, state, pair);
    case Record_State::kDamaged:
      Delete_Damaged(thumbnail_file, key, pair, std::move(problem));
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Shared_Jpeg> Cache::Checked_Once(
    const Thumbnail_File& thumbnail_file, const std::string& key,
    const catalog::File_State& state, const Record_Pair& pair) {
  const Shared_Jpeg jpeg{pair.record->Shared(), catalog::kTimestampBytes};
  std::string problem;
  // Decoded outside the lock; the pair is read again under it, and only
  // the record decoded gets the checksum.
  if (!tarsel::Decodes_Cleanly(jpeg.View(), &problem)) {
    Delete_Damaged(thumbnail_file, key, pair,
                   "no checksum, and it decodes with: " + problem);
    return std::nullopt;
  }
  {
    base::MutexLock lock(Record_Lock(thumbnail_file.Scale, key));
    const auto record = thumbnail_file.File->Find(key);
    if (!record || record->View() != pair.record->View() ||
        thumbnail_file.Sums->Find(key)) {
      // Stored again meanwhile: the next look examines what is there now.
      return jpeg;
    }
    // Checked once: from now on the checksum stands for the decode.
    thumbnail_file.Sums->Store(key, View(Make_Sum(pair.record->View(), state)));
  }
  thumbnail_file.Checked->Remember(key, jpeg.bytes, state);
  return jpeg;
}

void Cache::Delete_Damaged(const Thumbnail_File& thumbnail_file,
                           const std::string& key, const Record_Pair& pair,
                           std::string problem) {
  bool deleted = false;
  {
    base::MutexLock lock(Record_Lock(thumbnail_file.Scale, key));
    // Only the pair that was examined, if it is still there: a store may
    // have put a sound one in its place since.
    const Record_Pair now = {thumbnail_file.File->Find(key),
                             thumbnail_file.Sums->Find(key)};
    const auto same = [](const auto& left, const auto& right) {
      return left.has_value() == right.has_value() &&
             (!left || left->View() == right->View());
    };
    if (!now.record || !same(now.record, pair.record) ||
        !same(now.sum, pair.sum)) {
      return;
    }
    thumbnail_file.Checked->Forget(key);
    // Of two callers that find it, only the one that deletes it says so.
    deleted = thumbnail_file.File->Delete(key);
    thumbnail_file.Sums->Delete(key);
  }
  if (deleted) {
    vek::log::Log_Error(
        "vek-thumbnail: damaged thumbnail record deleted, database " +
        Thumbnail_File_Name(directory_path_, thumbnail_file.Scale) + ", key " +
        key + " (" + problem + ")");
  }
}

bool Cache::Store(const Thumbnail_File& thumbnail_file, const std::string& key,
                  const catalog::File_State& state, std::string_view jpeg) {
  const std::string value = With_Date(state.date, jpeg);
  const std::array<char, kSumBytes> sum = Make_Sum(value, state);
  bool stored = false;
  {
    base::MutexLock lock(Record_Lock(thumbnail_file.Scale, key));
    // Not kept as checked: its first serve reads it back from the file and
    // checks it there.
    thumbnail_file.Checked->Forget(key);
    // The record first: a crash before its checksum follows leaves the two
    // disagreeing, which the next reader takes as damage and builds again.
    if (thumbnail_file.File->Store(key, value)) {
      stored = thumbnail_file.Sums->Store(key, View(sum));
      // An older checksum would call the record damaged.
      if (!stored) thumbnail_file.File->Delete(key);
    }
  }
  if (stored) {
    thumbnail_file.Notes->Room_Found();
  } else if (thumbnail_file.File->Short_Of_Room() ||
             thumbnail_file.Sums->Short_Of_Room()) {
    thumbnail_file.Notes->Short_Of_Room();
  }
  return stored;
}

Shared_Jpeg Cache::Refresh(const Thumbnail_File& thumbnail_file,
                           const std::string& key, const catalog::Image* image,
                           int pixel_budget, When_Full when_full,
                           const Builder* build,
                           std::optional<catalog::File_State>& read_at,
                           bool& refused) {
  // The state is read before the picture and again after it: a picture
  // rewritten while its thumbnail is built is not stored under either date.
  const auto started = std::chrono::system_clock::now();
  const catalog::File_State before = image->Get_State();
  read_at = before;
  // A build that landed between the caller's look and its flight stored
  // the record already.
  bool without_checksum = false;
  if (auto stored = Stored(thumbnail_file, key, before, &without_checksum)) {
    return *std::move(stored);
  }
  Shared_Jpeg thumb{std::make_shared<const std::string>(
      Build(image, pixel_budget, when_full, build))};
  // Not stored, as a refused store: the walk leaves the directory for the
  // next walk, which stores it.
  if (image->Get_State() != before) {
    read_at.reset();
    refused = true;
    return thumb;
  }
  // A picture written lately may still be being written; the next call
  // stores it.
  if (Recent(before.date, started)) {
    refused = true;
    return thumb;
  }
  refused = !Store(thumbnail_file, key, before, thumb.View());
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
        Build(image, pixel_budget, when_full, build))};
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
      case Failure_Kind::kOther:
        throw *failure;
    }
  }
}

std::uint64_t Cache::Losses() const {
  std::uint64_t losses = directories_modification_.Losses();
  if (const Thumbnail_Array* thumbnails = Current()) {
    for (const Thumbnail_File& thumbnail_file : *thumbnails) {
      losses += thumbnail_file.File->Losses();
    }
  }
  return losses;
}

void Cache::Construct_Thumbnail(const std::string& url_path,
                                catalog::Directory* directory) {
  std::set<catalog::Directory_Identity> walked;
  // Lost records may lie below directories whose dates have not moved,
  // which the walk would skip.
  const std::uint64_t losses = Losses();
  bool revisit = false;
  {
    base::MutexLock lock(mu_);
    revisit = losses != losses_walked_;
  }
  if (revisit) {
    vek::log::Log("revisiting every directory: a database lost records");
  }
  Walk(url_path, directory, walked, revisit);
  Log_Rebuilt_Without_Checksum();
  // An interrupted walk leaves the revisit to the next one.
  if (!Walk_Stopping()) {
    base::MutexLock lock(mu_);
    losses_walked_ = losses;
  }
}

void Cache::Log_Rebuilt_Without_Checksum() const {
  const Thumbnail_Array* thumbnails = Current();
  if (thumbnails == nullptr) return;
  for (const Thumbnail_File& thumbnail_file : *thumbnails) {
    const std::uint64_t rebuilt =
        thumbnail_file.Notes->Take_Rebuilt_Without_Checksum();
    if (rebuilt == 0) continue;
    // Not an error of its own: the loss was told when it happened (a
    // recovery's line), or was a stop between a record and its checksum.
    vek::log::Log_Info(
        "vek-thumbnail: " + std::to_string(rebuilt) +
        " thumbnail records without a checksum built again, database " +
        Thumbnail_File_Name(directory_path_, thumbnail_file.Scale));
  }
}

bool Cache::First_Walk_Failure(
    const std::string& key, const std::optional<catalog::File_State>& state) {
  base::MutexLock lock(mu_);
  auto [it, inserted] = walk_failures_.try_emplace(key, state);
  if (!inserted) {
    if (it->second == state) return false;
    it->second = state;
    return true;
  }
  if (walk_failures_.size() > kMax_Walk_Failures) {
    walk_failures_.clear();
    walk_failures_.emplace(key, state);
  }
  return true;
}

bool Cache::Walk(const std::string& url_path, catalog::Directory* directory,
                 std::set<catalog::Directory_Identity>& walked, bool revisit) {
  using vek::log::Log;
  if (directory == nullptr) Raise_Constraint("access check failed");
  Log("Check " + directory->Get_Name() + " url : " + url_path);
  catalog::IC images;
  catalog::DC directories;
  // Whether every thumbnail below was stored: a refused store (a full
  // disk) leaves the directory to the next walk.
  bool stored = true;
  try {
    // A link back up the tree would make the walk endless.
    if (const auto identity = directory->Identity()) {
      if (!walked.insert(*identity).second) {
        Log("skipping " + url_path + " : directory already walked");
        return true;
      }
    }
    images = directory->Get_ImageList();
    directories = directory->Get_SubDirList();
    if (!revisit && !Should_Explore_Directory(url_path, directory)) {
      Log("skipping");
      return true;
    }
    Log("  Construct image thumbnails");
    const Thumbnail_Array* thumbnails = Current();
    const Thumbnail_Array none;
    const Thumbnail_Array& scales = thumbnails ? *thumbnails : none;
    {
      Shared_Decodes shared(scales, url_path);
      const Builder build = [&shared](const catalog::Image* image, int budget) {
        return shared.Build(image, budget);
      };
      for (auto thumbnail_file = scales.rbegin();
           thumbnail_file != scales.rend(); ++thumbnail_file) {
        for (const catalog::Image_Wide_Access& image : images.Col()) {
          // A database short of room stores nothing: nothing is built for
          // it until a minute after its last refusal, when the next build
          // tries one store again (or until a request's store went through).
          if (thumbnail_file->Notes->Paused()) {
            stored = false;
            break;
          }
          try {
            // The walk has no client to answer later: it waits for room.
            bool refused = false;
            Get_Thumbnail(url_path, image.get(), thumbnail_file->Scale,
                          When_Full::kWait, &build, &refused);
            if (refused) stored = false;
          } catch (const Build_Stopped&) {
            // Not the picture's fault; the check below ends the walk.
          } catch (...) {
            // Written once, and again only once the picture has changed:
            // every walk, at every scale, meets it again.
            const std::string key = vek::url::StripLastDelimiter(url_path) +
                                    "/" + image->Get_Name();
            std::optional<catalog::File_State> state;
            try {
              state = image->Get_State();
            } catch (...) {
              // A picture that cannot even be looked at keeps no state.
            }
            if (First_Walk_Failure(key, state)) {
              Log_Picture_Error_Line(key, thumbnail_file->Scale);
            }
          }
          // Also after a failure, so a stop is not held up by a run of
          // damaged pictures.
          if (Walk_Stopping()) return false;
        }
      }
    }
    if (Walk_Stopping()) return false;
    Log(" Construct sub directories thumbnails");
    for (catalog::Directory_Wide_Access& sub : directories.Col()) {
      try {
        if (!Walk(url_path + "/" + sub->Get_Name(), sub.get(), walked,
                  revisit)) {
          stored = false;
        }
      } catch (...) {
        Log_Error_Line();
      }
      if (Walk_Stopping()) return false;
    }
    if (stored) Touch(url_path, directory);
  } catch (...) {
    Log_Error_Line();
  }
  return stored;
}

bool Cache::Should_Explore_Directory(const std::string& url_path,
                                     catalog::Directory* directory) {
  if (directory == nullptr) Raise_Constraint("access check failed");
  const catalog::Timestamp date = directory->Get_Timestamp();
  if (date == catalog::No_Timestamp) return true;
  const auto stored = directories_modification_.Find(url_path);
  return !stored || catalog::From_Bytes(stored->View()) < date;
}

void Cache::Touch(const std::string& url_path, catalog::Directory* directory) {
  if (url_path.empty()) return;
  if (directory == nullptr) Raise_Constraint("access check failed");
  const catalog::Timestamp date = directory->Get_Timestamp();
  if (date == catalog::No_Timestamp) return;
  vek::log::debug::Log("Touch", "touch date for " + url_path);
  const auto bytes = catalog::To_Bytes(date);
  directories_modification_.Store(url_path,
                                  std::string_view(bytes.data(), bytes.size()));
}

Cache::Prefetch_Task::Prefetch_Task(Cache* cache,
                                    std::chrono::milliseconds pause)
    : cache_(cache), pause_(pause) {}

Cache::Prefetch_Task::~Prefetch_Task() { Is_Closed(false); }

void Cache::Prefetch_Task::Load_Thumbnails(std::string url,
                                           catalog::Directory* directory_root) {
  base::MutexLock lock(mu_);
  if (started_ || ended_) {
    throw Tasking_Error("vek-thumbnail: prefetch task already started");
  }
  url_ = std::move(url);
  root_ = directory_root;
  // Started only once the thread exists: Is_Closed waits for a started
  // task to end, which one that never ran would never do.
  thread_ = std::thread([this] { Body(); });
  started_ = true;
}

void Cache::Prefetch_Task::Is_Closed(bool rendezvous) {
  std::thread thread;
  {
    base::MutexLock lock(mu_);
    if (!started_) {
      if (!ended_ && rendezvous) {
        vek::log::debug::Log("Prefetch_Thumbnails", "Is_Closed");
      }
      ended_ = true;
      return;
    }
    quiet_ = quiet_ || !rendezvous;
    close_requested_ = true;
    cv_.SignalAll();
    while (!ended_) cv_.Wait(mu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread = std::move(thread_);
    }
  }
  if (thread.joinable()) thread.join();
}

void Cache::Prefetch_Task::Body() {
  while (true) {
    try {
      cache_->Construct_Thumbnail(url_, root_);
    } catch (...) {
      // Only the root's own failures get here (a null root, its name).
      Log_Error_Line();
      base::MutexLock lock(mu_);
      ended_ = true;
      cv_.SignalAll();
      return;
    }
    base::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + pause_;
    while (!close_requested_) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    if (close_requested_) {
      if (!quiet_) vek::log::debug::Log("Prefetch_Thumbnails", "abording");
      ended_ = true;
      cv_.SignalAll();
      return;
    }
  }
}

namespace {

Cache& Process_Cache() {
  static Cache cache;
  return cache;
}

}  // namespace

void Init(const std::string& thumbnail_directory_path,
          const Scale_Array& scales, catalog::Directory* directory_root,
          bool launch_prefetch_task) {
  Cache& cache = Process_Cache();
  if (launch_prefetch_task) {
    // Registered after the caller's objects exist, so at exit the walk ends
    // before any of them is destroyed.
    static std::once_flag registered;
    std::call_once(registered,
                   [] { std::atexit([] { Process_Cache().Stop(); }); });
  }
  cache.Init(thumbnail_directory_path, scales, directory_root,
             launch_prefetch_task);
}

void Close() { Process_Cache().Close(); }

std::string Get_Thumbnail(const std::string& url_path,
                          const catalog::Image* image, int pixel_budget,
                          When_Full when_full) {
  return Process_Cache().Get_Thumbnail(url_path, image, pixel_budget,
                                       when_full);
}

Shared_Jpeg Get_Shared_Thumbnail(const std::string& url_path,
                                 const catalog::Image* image, int pixel_budget,
                                 When_Full when_full) {
  return Process_Cache().Get_Shared_Thumbnail(url_path, image, pixel_budget,
                                              when_full);
}

void Stop_Waiting() { Process_Cache().Stop_Waiting(); }

Build_Counts Builds() { return Process_Cache().Builds(); }

bool Is_Closing() { return Process_Cache().Is_Closing(); }

}  // namespace vek::thumbnail
