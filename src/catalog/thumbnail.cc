#include "catalog/thumbnail.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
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

// Whether name is that of a database of the cache: "Directories_date.db",
// "thumbnails_ <scale>.db" or its checksum file "thumbnails_ <scale>.db.sum".
bool Is_Database_Name(std::string_view name) {
  if (name == "Directories_date.db") return true;
  constexpr std::string_view kPrefix = "thumbnails_ ";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  if (name.ends_with(".sum")) name.remove_suffix(4);
  if (!name.ends_with(".db")) return false;
  name.remove_suffix(3);
  return !name.empty() &&
         name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether name is the work file of a database repair: the database's
// name, ".", six letters or digits. "<name>.broken", a damaged file kept on
// purpose, is not.
bool Is_Repair_Leftover(std::string_view name) {
  constexpr std::size_t kSuffix = 7;
  if (name.size() <= kSuffix || name[name.size() - kSuffix] != '.') {
    return false;
  }
  const std::string_view suffix = name.substr(name.size() - kSuffix + 1);
  if (suffix == "broken") return false;
  for (char character : suffix) {
    if (!std::isalnum(static_cast<unsigned char>(character))) return false;
  }
  return Is_Database_Name(name.substr(0, name.size() - kSuffix));
}

// Removes the work files that repairs interrupted by a stop (a kill, a
// power cut) left in directory: nothing else removes them, and each is as
// large as its database. One info line tells how many.
void Remove_Repair_Leftovers(const std::string& directory) {
  std::vector<std::filesystem::path> leftovers;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (it->is_regular_file(type_error) &&
        Is_Repair_Leftover(it->path().filename().string())) {
      leftovers.push_back(it->path());
    }
  }
  std::size_t removed = 0;
  for (const auto& leftover : leftovers) {
    if (std::filesystem::remove(leftover, error)) ++removed;
  }
  if (removed > 0) {
    vek::log::Log_Info("vek-thumbnail: " + std::to_string(removed) +
                       " work files of interrupted database repairs removed "
                       "from the thumbnail directory " +
                       directory);
  }
}

}  // namespace

namespace internal {

[[noreturn]] void Raise_Constraint(const char* what) {
  throw base::Constraint_Error(std::string("vek-thumbnail: ") + what);
}

}  // namespace internal

namespace {

using internal::Raise_Constraint;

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
  // Before any database is opened: a repair of one of them starts only
  // from an open.
  Remove_Repair_Leftovers(thumbnail_directory_path);
  auto thumbnails = std::make_unique<Thumbnail_Array>();
  thumbnails->reserve(scales.size());
  Log("Init", "Initializing the gdbm cache files");
  for (int scale : scales) {
    if (scale < 1) Raise_Constraint("scale below 1");
    const std::string file_name =
        Thumbnail_File_Name(thumbnail_directory_path, scale);
    struct stat status {};
    const bool new_database =
        ::stat(file_name.c_str(), &status) != 0 && errno == ENOENT;
    auto file = std::make_shared<dbmstorage::File_Type>(clock_);
    file->Open(file_name, false);
    auto sums = std::make_shared<dbmstorage::File_Type>(clock_);
    sums->Open(Checksum_File_Name(thumbnail_directory_path, scale), false);
    // A checksum file made anew (lost, or never there) or of an older form
    // lacks the mark: its records are all built again by the next walk. A
    // database made now has no record to build again.
    bool checked = sums->Exists(kChecked_Key);
    if (!checked && new_database) checked = sums->Store(kChecked_Key, "1");
    thumbnails->push_back(
        Thumbnail_File{scale, std::move(file), std::move(sums),
                       std::make_shared<Checked_Records>(),
                       std::make_shared<Database_Notes>(checked, clock_)});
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
