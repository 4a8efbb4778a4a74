#include "catalog/dbm_storage.h"

#include <gdbm.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"

namespace vek::dbmstorage {

namespace detail {

// The one GDBM handle of an open file, shared by every object of the process
// that opened it. Thread-compatible: callers hold mu.
class Shared_File {
 public:
  Shared_File(GDBM_FILE dbf, std::string name, bool read_only)
      : dbf_(dbf), name_(std::move(name)), read_only_(read_only) {}
  ~Shared_File() { gdbm_close(dbf_); }
  Shared_File(const Shared_File&) = delete;
  Shared_File& operator=(const Shared_File&) = delete;

  GDBM_FILE dbf() const { return dbf_; }
  // Takes over a fresh handle on the same name and closes the old one.
  void Replace(GDBM_FILE dbf) {
    gdbm_close(dbf_);
    dbf_ = dbf;
    Forget_All();
  }
  const std::string& name() const { return name_; }
  bool read_only() const { return read_only_; }

  // Values read lately, so that the records asked most (the thumbnails of
  // the pages being browsed) are not read and copied out of the file on
  // every request. They cannot go stale: while this process holds the file
  // open, GDBM's lock keeps every other process from writing it, and each
  // write of this process goes through Store, Delete or Replace, which
  // forget what they change. Bounded in bytes, first in first out: a hit
  // writes nothing, so the threads reading at once do not contend for it.
  std::shared_ptr<const std::string> Cached(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    return it->second->value;
  }
  void Remember(std::string_view key,
                std::shared_ptr<const std::string> value) {
    const std::size_t size = key.size() + value->size();
    if (size > kMax_Cached_Value) return;
    Forget(key);
    entries_.push_front(Cache_Entry{std::string(key), std::move(value)});
    index_.emplace(entries_.front().key, entries_.begin());
    cached_bytes_ += size;
    while (cached_bytes_ > kMax_Cached_Bytes) {
      Forget(entries_.back().key);
    }
  }
  void Forget(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    auto entry = it->second;
    cached_bytes_ -= entry->key.size() + entry->value->size();
    index_.erase(it);
    entries_.erase(entry);
  }
  void Forget_All() {
    index_.clear();
    entries_.clear();
    cached_bytes_ = 0;
  }

  std::mutex mu;
  // Times the file lost records; read without mu.
  std::atomic<std::uint64_t> losses{0};

 private:
  static constexpr std::size_t kMax_Cached_Bytes = 2u << 20;
  static constexpr std::size_t kMax_Cached_Value = kMax_Cached_Bytes / 16;
  struct Cache_Entry {
    std::string key;
    std::shared_ptr<const std::string> value;
  };

  GDBM_FILE dbf_;
  std::string name_;
  bool read_only_;
  std::list<Cache_Entry> entries_;
  // Each key viewed in its entry.
  std::unordered_map<std::string_view, std::list<Cache_Entry>::iterator> index_;
  std::size_t cached_bytes_ = 0;
};

}  // namespace detail

namespace {

using detail::Shared_File;

// Files open in this process, by device and inode. Entries expire with
// their last object and are only read by Open. Thread-safe: every access
// holds mu.
struct Registry {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Shared_File>> files;
};

Registry& Open_Files() {
  static Registry registry;
  return registry;
}

// Files the registry knows under the device and inode of the handle's file;
// recovery replaces the file under its name, so its key changes.
void Register(const std::shared_ptr<Shared_File>& file) {
  struct stat status {};
  if (::fstat(gdbm_fdesc(file->dbf()), &status) != 0) return;
  Registry& registry = Open_Files();
  std::lock_guard<std::mutex> lock(registry.mu);
  // The old inode may be reused by an unrelated file.
  std::erase_if(registry.files,
                [&](const auto& entry) { return entry.second.lock() == file; });
  registry.files[{status.st_dev, status.st_ino}] = file;
}

void Log_Error(const std::string& message) {
  vek::log::error::Log("DBMStorage", message);
}

// Renames the damaged file name to name.broken and creates an empty database
// under name; the contents are derived data and are rebuilt on demand.
// Null, with the old file back under its name, when either step fails.
GDBM_FILE Move_Aside_And_Create(const std::string& name,
                                const std::string& reason) {
  const std::string aside = name + ".broken";
  if (std::rename(name.c_str(), aside.c_str()) != 0) {
    Log_Error("database " + name + " is damaged (" + reason +
              ") and cannot be moved aside: " + std::strerror(errno));
    return nullptr;
  }
  GDBM_FILE fresh = gdbm_open(name.c_str(), 0, GDBM_NEWDB, 0664, nullptr);
  if (fresh == nullptr) {
    const std::string why = gdbm_strerror(gdbm_errno);
    std::rename(aside.c_str(), name.c_str());
    Log_Error("database " + name + " is damaged (" + reason +
              ") and cannot be created anew: " + why);
    return nullptr;
  }
  Log_Error("database " + name + " is damaged (" + reason + "): moved to " +
            aside + " and created anew");
  return fresh;
}

// Names in the database's directory that look like gdbm_recover's work
// file: the database's name, ".", six characters.
std::set<std::filesystem::path> Recovery_Work_Files(const std::string& name) {
  std::set<std::filesystem::path> found;
  const std::filesystem::path path(name);
  const std::string prefix = path.filename().string() + ".";
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end;
       !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix)) {
      found.insert(it->path());
    }
  }
  return found;
}

// A writer's file that GDBM reports as needing recovery (a write failed: a
// full disk, a crash) refuses every operation until it is recovered. Tries
// gdbm_recover, else moves the file aside and starts an empty one. Caller
// holds file->mu. False when the file is still unusable.
bool Recover(const std::shared_ptr<Shared_File>& file) {
  // Recovery may lose records.
  file->Forget_All();
  const std::string reason = gdbm_db_strerror(file->dbf());
  gdbm_recovery report{};
  const auto work_files_before = Recovery_Work_Files(file->name());
  if (gdbm_recover(file->dbf(), &report, GDBM_RCVR_DEFAULT) == 0) {
    Log_Error("database " + file->name() + " needed recovery (" + reason +
              "): recovered, " + std::to_string(report.recovered_keys) +
              " keys kept, " + std::to_string(report.failed_keys) +
              " keys lost");
    if (report.failed_keys > 0 || report.failed_buckets > 0) ++file->losses;
    Register(file);
    return true;
  }
  const std::string failure = gdbm_db_strerror(file->dbf());
  // A failed recovery leaves its work file behind; on a full disk every
  // attempt would add one.
  for (const auto& work_file : Recovery_Work_Files(file->name())) {
    if (!work_files_before.contains(work_file)) {
      std::error_code ignored;
      std::filesystem::remove(work_file, ignored);
    }
  }
  GDBM_FILE fresh = Move_Aside_And_Create(
      file->name(), reason + "; recovery failed: " + failure);
  if (fresh == nullptr) return false;
  file->Replace(fresh);
  ++file->losses;
  Register(file);
  return true;
}

// Recovers the file first when a former operation left it needing
// recovery; readers cannot recover and keep failing. Caller holds file->mu.
void Recover_If_Needed(const std::shared_ptr<Shared_File>& file) {
  if (!file->read_only() && gdbm_needs_recovery(file->dbf())) Recover(file);
}

datum To_Datum(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw base::Constraint_Error("vek-dbmstorage: length check failed");
  }
  // GDBM only reads through the pointer of a key or stored value.
  return datum{const_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
}

struct Free_Deleter {
  void operator()(char* memory) const { std::free(memory); }
};

// GDBM locks the file against other processes. A process that has just
// ended (a crash, then an immediate restart by the service manager) may
// still hold that lock for a moment after it is reported gone: the kernel
// releases it with the process's last mapping of the file. So a held lock
// is waited for, briefly, before the open counts as failed.
GDBM_FILE Open_Waiting_For_Lock(const std::string& name, bool read_only) {
  constexpr auto kLock_Wait = std::chrono::seconds(3);
  constexpr auto kLock_Retry = std::chrono::milliseconds(20);
  const auto give_up = std::chrono::steady_clock::now() + kLock_Wait;
  bool told = false;
  while (true) {
    GDBM_FILE dbf = gdbm_open(
        name.c_str(), 0, read_only ? GDBM_READER : GDBM_WRCREAT, 0664, nullptr);
    const bool locked = dbf == nullptr && (gdbm_errno == GDBM_CANT_BE_WRITER ||
                                           gdbm_errno == GDBM_CANT_BE_READER);
    if (!locked || std::chrono::steady_clock::now() >= give_up) return dbf;
    if (!told) {
      vek::log::info::Log("DBMStorage",
                          "database " + name + " is locked, waiting");
      told = true;
    }
    std::this_thread::sleep_for(kLock_Retry);
  }
}

std::shared_ptr<Shared_File> Open_Shared(const std::string& name,
                                         bool read_only) {
  Registry& registry = Open_Files();
  std::lock_guard<std::mutex> lock(registry.mu);
  for (auto it = registry.files.begin(); it != registry.files.end();) {
    it = it->second.expired() ? registry.files.erase(it) : std::next(it);
  }
  struct stat status {};
  if (::stat(name.c_str(), &status) == 0) {
    auto it = registry.files.find({status.st_dev, status.st_ino});
    if (it != registry.files.end()) {
      if (auto shared = it->second.lock()) {
        // A reader handle cannot serve a writer.
        if (shared->read_only() && !read_only) return nullptr;
        return shared;
      }
    }
  }
  GDBM_FILE dbf = Open_Waiting_For_Lock(name, read_only);
  if (dbf == nullptr) {
    // The exception only names the place of the check: name the file and
    // GDBM's reason here, so that a damaged database can be found.
    vek::log::error::Log("DBMStorage", std::string("gdbm_open failed: ") +
                                           gdbm_strerror(gdbm_errno) +
                                           ", file " + name);
    return nullptr;
  }
  auto shared = std::make_shared<Shared_File>(dbf, name, read_only);
  if (::fstat(gdbm_fdesc(dbf), &status) == 0) {
    registry.files[{status.st_dev, status.st_ino}] = shared;
  }
  return shared;
}

}  // namespace

File_Type::File_Type() = default;
File_Type::~File_Type() = default;

void File_Type::Open(const std::string& file_name, bool read_only) {
  std::lock_guard<std::mutex> lock(mu_);
  Drop_File();
  read_only_ = read_only;
  file_ = Open_Shared(file_name, read_only);
  if (!file_) throw Open_File_Failed("vek-dbmstorage:170");
  losses_at_open_ = file_->losses;
}

void File_Type::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) throw Not_Initialized("vek-dbmstorage:182");
  Drop_File();
}

void File_Type::Drop_File() {
  if (!file_) return;
  losses_before_ += file_->losses - losses_at_open_;
  file_.reset();
}

std::uint64_t File_Type::Losses() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return losses_before_;
  return losses_before_ + (file_->losses - losses_at_open_);
}

std::string File_Type::Get(std::string_view key) {
  base::Brief_Lock lock(mu_);
  if (!file_) throw Not_Initialized("vek-dbmstorage:95");
  datum key_datum = To_Datum(key);
  std::unique_ptr<char, Free_Deleter> data;
  int size = 0;
  {
    base::Brief_Lock file_lock(file_->mu);
    Recover_If_Needed(file_);
    datum value = gdbm_fetch(file_->dbf(), key_datum);
    data.reset(value.dptr);
    size = value.dsize;
  }
  if (!data) throw Not_Found("vek-dbmstorage:146");
  return std::string(data.get(), static_cast<std::size_t>(size));
}

void File_Type::Store(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) throw Not_Initialized("vek-dbmstorage:57");
  if (read_only_) throw Read_Only_Mode("vek-dbmstorage:61");
  if (value.empty()) {
    throw base::Constraint_Error("vek-dbmstorage: length check failed");
  }
  datum key_datum = To_Datum(key);
  datum value_datum = To_Datum(value);
  std::string failure;
  {
    std::lock_guard<std::mutex> file_lock(file_->mu);
    Recover_If_Needed(file_);
    file_->Forget(key);
    if (gdbm_store(file_->dbf(), key_datum, value_datum, GDBM_REPLACE) != 0) {
      failure = "gdbm_store failed: ";
    } else if (gdbm_sync(file_->dbf()) != 0) {
      failure = "gdbm_sync failed: ";
    }
    if (!failure.empty()) failure.append(gdbm_db_strerror(file_->dbf()));
  }
  // The caller is not told: the value is simply computed again next time.
  if (!failure.empty()) {
    vek::log::error::Log("DBMStorage", failure + ", file " + file_->name() +
                                           ", key " + std::string(key));
  }
}

bool File_Type::Delete(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) throw Not_Initialized("vek-dbmstorage:24");
  if (read_only_) throw Read_Only_Mode("vek-dbmstorage:28");
  datum key_datum = To_Datum(key);
  std::lock_guard<std::mutex> file_lock(file_->mu);
  Recover_If_Needed(file_);
  file_->Forget(key);
  return gdbm_delete(file_->dbf(), key_datum) == 0;
}

std::optional<File_Type::Value> File_Type::Find(std::string_view key) {
  base::Brief_Lock lock(mu_);
  if (!file_) return std::nullopt;
  datum key_datum = To_Datum(key);
  base::Brief_Lock file_lock(file_->mu);
  Recover_If_Needed(file_);
  if (auto cached = file_->Cached(key)) return Value(std::move(cached));
  datum found = gdbm_fetch(file_->dbf(), key_datum);
  if (found.dptr == nullptr) return std::nullopt;
  std::unique_ptr<char, Free_Deleter> data(found.dptr);
  auto value = std::make_shared<const std::string>(
      data.get(), static_cast<std::size_t>(found.dsize));
  file_->Remember(key, value);
  return Value(std::move(value));
}

bool File_Type::Exists(std::string_view key) {
  base::Brief_Lock lock(mu_);
  if (!file_) return false;
  datum key_datum = To_Datum(key);
  base::Brief_Lock file_lock(file_->mu);
  Recover_If_Needed(file_);
  return gdbm_exists(file_->dbf(), key_datum) == 1;
}

}  // namespace vek::dbmstorage
