#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "catalog/crc32c.h"
#include "catalog/thumbnail.h"
#include "catalog/thumbnail_internal.h"
#include "jpeg/tarsel.h"

// Stored thumbnail records and their checksums: what a record is worth for
// the picture as it is now, reading and writing a record with its checksum
// as one pair, and the records lately found sound.
namespace vek::thumbnail {

namespace {

// How long the walk stops building for a database that dropped a store for
// lack of room, before it tries one store again.
constexpr auto kRoom_Retry = std::chrono::minutes(1);

// The shortest JPEG data: its start and end markers.
constexpr std::size_t kMinJpegBytes = 4;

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
// database: the CRC-32C of the whole value (date and JPEG bytes), then of
// the 20 bytes after it, then of the record's key; those 20 bytes are the
// picture's size and change time in nanoseconds when the thumbnail was
// built and the scale whose database holds it; little-endian, 4 + 8 + 8 +
// 4 bytes. So a record and its checksum moved together to another key or
// another scale's database no longer agree.
constexpr std::size_t kSumBytes = 24;
constexpr std::size_t kSumStateAt = 4;
constexpr std::size_t kSumScaleAt = 20;
// The checksum records written before the scale and the key were covered:
// the CRC and the picture's state alone. Their records are built again.
constexpr std::size_t kOld_Form_Sum_Bytes = 20;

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

// The CRC a checksum record holds for value, its 20 bytes after the CRC
// (state and scale) and key.
std::uint32_t Sum_Crc(std::string_view value, std::string_view after_crc,
                      std::string_view key) {
  return crc32c::Extend(crc32c::Extend(crc32c::Value(value), after_crc), key);
}

std::array<char, kSumBytes> Make_Sum(std::string_view value,
                                     const catalog::File_State& state,
                                     int scale, std::string_view key) {
  std::array<char, kSumBytes> sum{};
  Put_Little_Endian(sum.data() + kSumStateAt,
                    static_cast<std::uint64_t>(state.size), 8);
  Put_Little_Endian(sum.data() + kSumStateAt + 8,
                    static_cast<std::uint64_t>(state.change_time_ns), 8);
  Put_Little_Endian(sum.data() + kSumScaleAt, static_cast<std::uint32_t>(scale),
                    4);
  const std::uint32_t crc = Sum_Crc(
      value,
      std::string_view(sum.data() + kSumStateAt, kSumBytes - kSumStateAt), key);
  Put_Little_Endian(sum.data(), crc, 4);
  return sum;
}

std::string_view View(const std::array<char, kSumBytes>& sum) {
  return std::string_view(sum.data(), sum.size());
}

}  // namespace

namespace internal {

Record_State Examine(std::string_view value,
                     const std::optional<dbmstorage::File_Type::Value>& sum,
                     const catalog::File_State& state, int scale,
                     std::string_view key, std::string* problem) {
  if (!Looks_Whole(value)) {
    *problem = "no dated JPEG data";
    return Record_State::kDamaged;
  }
  // Nothing vouches for a record without a checksum of the present form:
  // a copy that left the checksum file behind, or one written before the
  // checksum covered the scale and the key.
  if (!sum || sum->View().size() == kOld_Form_Sum_Bytes) {
    return Record_State::kWithout_Checksum;
  }
  const std::string_view bytes = sum->View();
  if (bytes.size() != kSumBytes ||
      Get_Little_Endian(bytes.substr(0, kSumStateAt)) !=
          Sum_Crc(value, bytes.substr(kSumStateAt), key) ||
      Get_Little_Endian(bytes.substr(kSumScaleAt)) !=
          static_cast<std::uint32_t>(scale)) {
    *problem = "its checksum differs";
    return Record_State::kDamaged;
  }
  const std::string_view size = bytes.substr(kSumStateAt, 8);
  const std::string_view change_time = bytes.substr(kSumStateAt + 8, 8);
  const bool same_file =
      static_cast<std::int64_t>(Get_Little_Endian(size)) == state.size &&
      static_cast<std::int64_t>(Get_Little_Endian(change_time)) ==
          state.change_time_ns;
  return same_file && catalog::From_Bytes(value) == state.date
             ? Record_State::kFresh
             : Record_State::kStale;
}

}  // namespace internal

namespace {

std::string With_Date(const catalog::Timestamp& date, std::string_view jpeg) {
  const auto bytes = catalog::To_Bytes(date);
  std::string value(bytes.begin(), bytes.end());
  value.append(jpeg);
  return value;
}

}  // namespace

using internal::Examine;
using internal::Record_State;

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

namespace internal {

std::size_t Record_Lock_Index(int scale, std::string_view key,
                              std::size_t locks) {
  // The scale is mixed into the key's hash, not xored onto it: scales are
  // round numbers that share their low bits (600000 and 200000), and an
  // xor would give one key the same lock at both.
  std::uint64_t hash = std::hash<std::string_view>()(key);
  hash ^= static_cast<std::uint64_t>(scale) + 0x9e3779b97f4a7c15ULL +
          (hash << 6) + (hash >> 2);
  // The high bits, where the multiplication spreads every input bit.
  hash *= 0xff51afd7ed558ccdULL;
  return static_cast<std::size_t>(hash >> 32) % locks;
}

}  // namespace internal

base::Mutex& Cache::Record_Lock(int scale, std::string_view key) const {
  return record_locks_[internal::Record_Lock_Index(scale, key, kRecord_Locks)];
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
  switch (Examine(pair.record->View(), pair.sum, state, thumbnail_file.Scale,
                  key, &problem)) {
    case Record_State::kFresh:
      thumbnail_file.Checked->Remember(key, jpeg.bytes, state);
      return jpeg;
    case Record_State::kStale:
      return std::nullopt;
    case Record_State::kWithout_Checksum:
      if (without_checksum != nullptr) *without_checksum = true;
      return std::nullopt;
    case Record_State::kDamaged:
      Delete_Damaged(thumbnail_file, key, pair, std::move(problem));
      return std::nullopt;
  }
  return std::nullopt;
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
  const std::array<char, kSumBytes> sum =
      Make_Sum(value, state, thumbnail_file.Scale, key);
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
        " thumbnail records without a checksum of the present form built "
        "again, database " +
        Thumbnail_File_Name(directory_path_, thumbnail_file.Scale));
  }
}

}  // namespace vek::thumbnail
