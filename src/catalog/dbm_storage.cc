#include "catalog/dbm_storage.h"

#include <fcntl.h>
#include <gdbm.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/unique_fd.h"

namespace vek::dbmstorage {

namespace {

// Files are read and written, not mapped: a map keeps every page it touched
// resident for as long as the file is open, so the process grew with its
// databases. The thumbnail cache keeps the records it serves often itself.
constexpr int kNo_Map = GDBM_NOMMAP;

}  // namespace

namespace detail {

// The one GDBM handle of an open file, shared by every object of the process
// that opened it. Thread-compatible: callers hold mu.
class Shared_File {
 public:
  Shared_File(GDBM_FILE dbf, std::string name, bool read_only)
      : dbf_(dbf), name_(std::move(name)), read_only_(read_only) {}
  ~Shared_File() { Close_Handle(); }
  Shared_File(const Shared_File&) = delete;
  Shared_File& operator=(const Shared_File&) = delete;

  // Null while a repair has closed the file and not yet opened it again.
  GDBM_FILE dbf() const { return dbf_; }
  // Whether GDBM serves operations on the handle.
  bool Usable() const { return dbf_ != nullptr && !gdbm_needs_recovery(dbf_); }
  // Takes over a fresh handle on the same name and closes the old one.
  void Replace(GDBM_FILE dbf) {
    Close_Handle();
    dbf_ = dbf;
  }
  void Close_Handle() {
    if (dbf_ != nullptr) gdbm_close(dbf_);
    dbf_ = nullptr;
  }
  const std::string& name() const { return name_; }
  bool read_only() const { return read_only_; }

  std::mutex mu;
  // Times the file lost records; read without mu.
  std::atomic<std::uint64_t> losses{0};
  // The writer's count of keys in the file, while it is known.
  std::optional<std::uint64_t> keys;
  // The writer's file size after its last complete update, while known:
  // what lies beyond it after a failed write is unfinished.
  std::optional<off_t> sound_size;
  // Why the file stopped serving, kept for the lines of later attempts.
  std::string trouble;
  int trouble_errno = 0;
  // After a failed repair, none is tried again before this time.
  std::chrono::steady_clock::time_point next_repair{};
  // Whether the last update tried found no room; its errno then.
  int no_room = 0;
  // Updates dropped for lack of room since the last line that told of one,
  // and when the next such line may be written.
  std::uint64_t no_room_unlogged = 0;
  std::chrono::steady_clock::time_point next_no_room_line{};

 private:
  GDBM_FILE dbf_;
  std::string name_;
  bool read_only_;
};

}  // namespace detail

namespace {

using detail::Shared_File;

// A repair that failed is tried again this long after, at the earliest: a
// full disk or a broken file would otherwise cost a recovery and an error
// line on every access.
constexpr auto kRepair_Retry = std::chrono::seconds(1);

// A damaged file is kept as "<name>.broken" only when the file system keeps
// at least this much room beside the copy and the file's rebuilt size: the
// other databases of the directory grow in the same room.
constexpr std::uintmax_t kRoom_Beside_Copy = 64u << 20;

// Room GDBM's own structures may take in one update beside its record, in
// blocks of the file system: the buckets a split makes and their avail
// blocks, even when a split repeats.
constexpr off_t kUpdate_Blocks = 16;
// The same for a directory that doubles, as a share of the file: a GDBM
// directory is a small fraction of its file (8 bytes per bucket of at
// least a block, times the doubling).
constexpr off_t kDirectory_Share = 32;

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
// a repair may put a new file under the name, so its key changes.
void Register(const std::shared_ptr<Shared_File>& file) {
  struct stat status {};
  if (file->dbf() == nullptr ||
      ::fstat(gdbm_fdesc(file->dbf()), &status) != 0) {
    return;
  }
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

// GDBM's text for code, with the system's reason and errno when GDBM took
// one.
std::string Describe(gdbm_error code, int system_error) {
  std::string text = gdbm_strerror(code);
  if (system_error != 0) {
    text += std::string(" (") + std::strerror(system_error) + ", errno " +
            std::to_string(system_error) + ")";
  }
  return text;
}

// The errno GDBM took with its last error on dbf, or 0.
int Last_System_Error(GDBM_FILE dbf) {
  return gdbm_check_syserr(gdbm_last_errno(dbf)) ? gdbm_last_syserr(dbf) : 0;
}

std::string Describe_Last(GDBM_FILE dbf) {
  return Describe(gdbm_last_errno(dbf), Last_System_Error(dbf));
}

// Why the last gdbm_open failed; call it before anything else may change
// errno.
std::string Describe_Open_Failure() {
  const gdbm_error code = gdbm_errno;
  return Describe(code, gdbm_check_syserr(code) ? errno : 0);
}

// Whether a failed gdbm_open blames the file's contents, rather than the
// system (a missing directory, a lock, no memory).
bool Contents_Damaged(gdbm_error code) {
  switch (code) {
    case GDBM_BLOCK_SIZE_ERROR:
    case GDBM_BAD_MAGIC_NUMBER:
    case GDBM_EMPTY_DATABASE:
    case GDBM_FILE_EOF:
    case GDBM_BYTE_SWAPPED:
    case GDBM_BAD_FILE_OFFSET:
    case GDBM_NEED_RECOVERY:
    case GDBM_BAD_HEADER:
    case GDBM_BAD_AVAIL:
    case GDBM_BAD_HASH_TABLE:
    case GDBM_BAD_DIR_ENTRY:
    case GDBM_BAD_BUCKET:
    case GDBM_BAD_HASH_ENTRY:
    case GDBM_MALFORMED_DATA:
    case GDBM_DIR_OVERFLOW:
      return true;
    default:
      return false;
  }
}

bool Space_Error(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::optional<std::uint64_t> Count_Keys(GDBM_FILE dbf) {
  gdbm_count_t count = 0;
  if (gdbm_count(dbf, &count) != 0) return std::nullopt;
  return count;
}

std::optional<off_t> File_Size(GDBM_FILE dbf) {
  struct stat status {};
  if (::fstat(gdbm_fdesc(dbf), &status) != 0) return std::nullopt;
  return status.st_size;
}

// Notes what a sound writer's file holds, so that a later repair knows what
// it lost and where the last complete update ended.
void Note_Sound_State(Shared_File& file) {
  file.keys = Count_Keys(file.dbf());
  file.sound_size = file.keys ? File_Size(file.dbf()) : std::optional<off_t>();
}

// Whether the file system of name keeps room for a copy of size bytes
// beside the database rebuilt as large.
bool Room_For_Copy(const std::string& name, std::uintmax_t size) {
  std::filesystem::path directory = std::filesystem::path(name).parent_path();
  if (directory.empty()) directory = ".";
  std::error_code error;
  const auto space = std::filesystem::space(directory, error);
  return !error && space.available >= size + kRoom_Beside_Copy;
}

// GDBM 1.23 carries on with an update after failing to write one of its
// buckets, and then writes the directory and header that point at it: a
// write refused for lack of room half-way through an update damages the
// file. So the room an update may take is reserved on the disk before it
// starts (blocks allocated past the end of the file, whose size stays), and
// an update that has no room is not started. Returns 0, or the errno of
// the missing room.
int Reserve_Room_On(int descriptor, std::size_t record_bytes) {
  struct stat status {};
  // GDBM finds out itself what makes the file unreadable.
  if (::fstat(descriptor, &status) != 0) return 0;
  const off_t room = static_cast<off_t>(record_bytes) +
                     kUpdate_Blocks * status.st_blksize +
                     status.st_size / kDirectory_Share;
  // A limit on file sizes refuses the writes the disk would take.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(status.st_size + room) > limit.rlim_cur) {
    return EFBIG;
  }
  if (::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, status.st_size, room) != 0) {
    // Where nothing can be reserved, a failed write is repaired afterwards.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return errno;
  }
  return 0;
}

int Reserve_Room(GDBM_FILE dbf, std::size_t record_bytes) {
  return Reserve_Room_On(gdbm_fdesc(dbf), record_bytes);
}

// GDBM 1.23 loses a buffer each time the first writes of a new file fail,
// which a full disk would repeat at every attempt: a file is made only
// where the room of its first writes can be reserved. Returns 0, or the
// errno of the missing room.
int Room_For_New_File(const std::string& name) {
  struct stat status {};
  if (::stat(name.c_str(), &status) == 0 && status.st_size > 0) return 0;
  base::Unique_Fd descriptor(
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664));
  // Any other failure is gdbm_open's to tell.
  if (!descriptor.Valid()) return Space_Error(errno) ? errno : 0;
  return Reserve_Room_On(descriptor.Get(), 0);
}

std::string No_Room_For_New_File(int error) {
  return std::string("no room for a new file (") + std::strerror(error) +
         ", errno " + std::to_string(error) + ")";
}

// A full disk would drop every update, each one telling the same: one line
// a minute per file says it, with the count of the updates dropped since
// the line before.
constexpr auto kNo_Room_Line_Interval = std::chrono::minutes(1);

// Notes an update dropped for lack of room (errno error); the line to
// write, or "" within a minute of the last one. Caller holds file.mu.
std::string No_Room_Line(Shared_File& file, std::string_view call, int error,
                         std::string_view key,
                         std::chrono::steady_clock::time_point now) {
  file.no_room = error;
  if (now < file.next_no_room_line) {
    ++file.no_room_unlogged;
    return "";
  }
  std::string line = std::string(call) +
                     " not tried: no room for the update (" +
                     std::strerror(error) + ", errno " + std::to_string(error) +
                     "), file " + file.name() + ", key " + std::string(key);
  if (file.no_room_unlogged > 0) {
    line += "; " + std::to_string(file.no_room_unlogged) +
            " more updates dropped for lack of room since the last such line";
  }
  file.no_room_unlogged = 0;
  file.next_no_room_line = now + kNo_Room_Line_Interval;
  return line;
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

std::string Keys_Lost(std::uint64_t lost) {
  return std::to_string(lost) + " keys lost";
}

// Puts an empty database under the file's name in place of a damaged one
// (its contents are derived data, rebuilt on demand), keeping the damaged
// file as "<name>.broken" while the disk has room for it. Counts the loss.
// Returns the end of the repair's line; the file has no handle when the
// new database cannot be made.
std::string Replace_File(Shared_File& file, bool short_of_space) {
  const std::string& name = file.name();
  const std::string aside = name + ".broken";
  const std::string lost =
      file.keys ? Keys_Lost(*file.keys) : std::string("its keys lost");
  file.Close_Handle();
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(name, error);
  std::string done;
  if (!short_of_space && !error && Room_For_Copy(name, size) &&
      std::rename(name.c_str(), aside.c_str()) == 0) {
    done = "moved to " + aside;
  } else {
    // One copy at most, and none on a short disk: an older one goes too.
    std::filesystem::remove(aside, error);
    std::filesystem::remove(name, error);
    done = "deleted";
  }
  ++file.losses;
  file.keys = 0;
  file.sound_size.reset();
  if (const int no_room = Room_For_New_File(name); no_room != 0) {
    return done + ", " + lost +
           ", and cannot be created anew: " + No_Room_For_New_File(no_room);
  }
  GDBM_FILE fresh =
      gdbm_open(name.c_str(), 0, GDBM_NEWDB | kNo_Map, 0664, nullptr);
  if (fresh == nullptr) {
    return done + ", " + lost +
           ", and cannot be created anew: " + Describe_Open_Failure();
  }
  file.Replace(fresh);
  Note_Sound_State(file);
  return done + " and created anew, " + lost;
}

struct Repair_Result {
  bool usable = false;
  // The end of the line that tells what was done; empty when nothing was
  // tried.
  std::string line;
};

// Makes a writer's file that GDBM no longer serves (a write failed: a full
// disk; or the file is damaged) serve again. The handle is dropped and the
// file opened again: GDBM writes the header that makes an update visible
// last, so the file holds what the last complete update left, and the
// failure lives only in the old handle's memory. An update that failed for
// lack of room leaves unfinished bytes past the end of the last complete
// one, which are cut. A file GDBM still finds unsound is rewritten by
// gdbm_recover, and one that cannot be recovered or opened is replaced by
// an empty one. Caller holds file.mu.
Repair_Result Try_Repair(const std::shared_ptr<Shared_File>& file) {
  const std::string& name = file->name();
  const std::optional<std::uint64_t> keys_before = file->keys;
  const std::optional<off_t> sound_size = file->sound_size;
  file->Close_Handle();
  if (const int no_room = Room_For_New_File(name); no_room != 0) {
    file->trouble_errno = no_room;
    return {false, "cannot be made: " + No_Room_For_New_File(no_room)};
  }
  GDBM_FILE dbf =
      gdbm_open(name.c_str(), 0, GDBM_WRCREAT | kNo_Map, 0664, nullptr);
  if (dbf != nullptr && gdbm_needs_recovery(dbf) && sound_size) {
    const auto size = File_Size(dbf);
    if (size && *size > *sound_size) {
      gdbm_close(dbf);
      // Should the cut fail, gdbm_recover checks the file as it is.
      const int cut = ::truncate(name.c_str(), *sound_size);
      static_cast<void>(cut);
      dbf = gdbm_open(name.c_str(), 0, GDBM_WRCREAT | kNo_Map, 0664, nullptr);
    }
  }
  if (dbf == nullptr) {
    const gdbm_error code = gdbm_errno;
    const std::string failure = Describe_Open_Failure();
    if (!Contents_Damaged(code)) {
      return {false, "cannot be opened again: " + failure};
    }
    std::string line = "cannot be opened (" + failure + "): " +
                       Replace_File(*file, Space_Error(file->trouble_errno));
    Register(file);
    return {file->dbf() != nullptr, line};
  }
  file->Replace(dbf);
  Register(file);
  // After a write refused for lack of room the file is normally sound as
  // reopened: counting its keys reads every bucket, and a bucket GDBM failed
  // to write sends it to gdbm_recover. After anything else gdbm_recover
  // checks every record, and rewrites the file when it must.
  std::optional<std::uint64_t> keys_after;
  if (Space_Error(file->trouble_errno) && !gdbm_needs_recovery(dbf)) {
    keys_after = Count_Keys(dbf);
  }
  const bool checked = !keys_after;
  if (checked) {
    gdbm_recovery report{};
    const auto work_files_before = Recovery_Work_Files(name);
    if (gdbm_recover(dbf, &report, GDBM_RCVR_DEFAULT) != 0) {
      const int system_error = errno;
      const std::string failure = Describe(
          gdbm_errno, gdbm_check_syserr(gdbm_errno) || Space_Error(system_error)
                          ? system_error
                          : 0);
      // A failed recovery leaves its work file behind; on a full disk every
      // attempt would add one.
      for (const auto& work_file : Recovery_Work_Files(name)) {
        if (!work_files_before.contains(work_file)) {
          std::error_code ignored;
          std::filesystem::remove(work_file, ignored);
        }
      }
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(name, error);
      if (Space_Error(system_error) || !Room_For_Copy(name, error ? 0 : size)) {
        // Only room is missing: the file is recovered once it is back. A
        // copy kept from before gives way.
        std::filesystem::remove(name + ".broken", error);
        file->sound_size.reset();
        return {false, "cannot be recovered for lack of space: " + failure};
      }
      std::string line =
          "recovery failed (" + failure + "): " + Replace_File(*file, false);
      Register(file);
      return {file->dbf() != nullptr, line};
    }
    Register(file);
    keys_after = Count_Keys(dbf);
    if (!keys_after) keys_after = report.recovered_keys;
    if (!keys_before) {
      // What the unreadable parts held is not known.
      const bool lost = report.failed_keys > 0 || report.failed_buckets > 0;
      if (lost) ++file->losses;
      std::string line = "recovered, " + std::to_string(*keys_after) +
                         " keys kept, " + Keys_Lost(report.failed_keys);
      if (report.failed_buckets > 0) {
        line += " and the keys of " + std::to_string(report.failed_buckets) +
                " unreadable buckets";
      }
      Note_Sound_State(*file);
      return {true, line};
    }
  }
  const std::uint64_t lost = keys_before && *keys_before > *keys_after
                                 ? *keys_before - *keys_after
                                 : 0;
  if (lost > 0) ++file->losses;
  Note_Sound_State(*file);
  return {true, std::string(checked ? "recovered, " : "reopened, ") +
                    std::to_string(*keys_after) + " keys kept, " +
                    Keys_Lost(lost)};
}

// Try_Repair, at most once per kRepair_Retry while it fails. Caller holds
// file.mu.
Repair_Result Repair(const std::shared_ptr<Shared_File>& file) {
  const auto now = std::chrono::steady_clock::now();
  if (now < file->next_repair) return {};
  Repair_Result result = Try_Repair(file);
  if (result.usable) {
    file->trouble.clear();
    file->trouble_errno = 0;
    file->next_repair = {};
  } else {
    file->next_repair = now + kRepair_Retry;
    result.line += "; next attempt in 1 s";
  }
  return result;
}

// Notes why the file stopped serving, the first time it is seen.
void Note_Trouble(Shared_File& file) {
  if (!file.trouble.empty() || file.dbf() == nullptr) return;
  if (gdbm_last_errno(file.dbf()) == GDBM_NO_ERROR) {
    // Opened so: the file ends past the end of its last complete update.
    file.trouble = gdbm_strerror(GDBM_NEED_RECOVERY);
    return;
  }
  file.trouble = Describe_Last(file.dbf());
  file.trouble_errno = Last_System_Error(file.dbf());
}

// Whether the file serves operations, after repairing a writer's file that
// a former operation left unserved (a reader's cannot be repaired and
// keeps failing). Writes one error line per repair tried. Caller holds
// file->mu.
bool Ensure_Usable(const std::shared_ptr<Shared_File>& file) {
  if (file->Usable()) return true;
  if (file->read_only()) return false;
  Note_Trouble(*file);
  const std::string trouble = file->trouble;
  const Repair_Result result = Repair(file);
  if (!result.line.empty()) {
    Log_Error("database " + file->name() + " needed recovery (" + trouble +
              "): " + result.line);
  }
  return result.usable;
}

// A program that ended in the middle of an update (a crash) leaves it
// unfinished at the end of the file, which GDBM then opens as needing
// recovery. The writer repairs it at once; when nothing is lost that is no
// error, only a note.
void Finish_Unfinished_Update(const std::shared_ptr<Shared_File>& file) {
  std::lock_guard<std::mutex> file_lock(file->mu);
  if (file->Usable()) return;
  Note_Trouble(*file);
  const std::string trouble = file->trouble;
  const std::uint64_t losses = file->losses;
  const Repair_Result result = Repair(file);
  if (result.line.empty()) return;
  const std::string line = "database " + file->name() + " needed recovery (" +
                           trouble + "): " + result.line;
  if (result.usable && file->losses == losses) {
    vek::log::info::Log("DBMStorage", line);
  } else {
    Log_Error(line);
  }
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
        name.c_str(), 0, (read_only ? GDBM_READER : GDBM_WRCREAT) | kNo_Map,
        0664, nullptr);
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

// A writer's file that GDBM cannot open because its contents are damaged
// is set aside and created anew (see Replace_File); one that cannot be
// created for lack of room is served as empty, storing nothing, until a
// repair finds room (tried at most once a second). One error line either
// way. failure and system_error tell why the open failed.
std::shared_ptr<Shared_File> Open_Anew(const std::string& name, bool damaged,
                                       int system_error,
                                       const std::string& failure) {
  auto shared = std::make_shared<Shared_File>(nullptr, name, false);
  std::string line = "database " + name + " cannot be opened (" + failure +
                     "): " + (damaged ? Replace_File(*shared, false) : "");
  if (shared->dbf() != nullptr) {
    Log_Error(line);
    return shared;
  }
  shared->trouble = failure;
  shared->trouble_errno = system_error;
  shared->next_repair = std::chrono::steady_clock::now() + kRepair_Retry;
  line += damaged ? "; " : "";
  Log_Error(line + "served empty, storing nothing, until it can be made");
  return shared;
}

// Null when the file cannot be opened; then reason tells why, in the
// system's words where the system refused.
std::shared_ptr<Shared_File> Open_Shared(const std::string& name,
                                         bool read_only, std::string& reason) {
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
        if (shared->read_only() && !read_only) {
          reason = "open for reading only in this process";
          return nullptr;
        }
        return shared;
      }
    }
  }
  if (!read_only) {
    if (const int no_room = Room_For_New_File(name); no_room != 0) {
      return Open_Anew(name, false, no_room, No_Room_For_New_File(no_room));
    }
  }
  GDBM_FILE dbf = Open_Waiting_For_Lock(name, read_only);
  if (dbf == nullptr) {
    const gdbm_error code = gdbm_errno;
    const int system_error = gdbm_check_syserr(code) ? errno : 0;
    const std::string failure = Describe_Open_Failure();
    // The files are a cache: a writer starts on a new one rather than fail.
    if (!read_only && (Contents_Damaged(code) || Space_Error(system_error))) {
      auto shared =
          Open_Anew(name, Contents_Damaged(code), system_error, failure);
      if (shared->dbf() != nullptr &&
          ::fstat(gdbm_fdesc(shared->dbf()), &status) == 0) {
        registry.files[{status.st_dev, status.st_ino}] = shared;
      }
      return shared;
    }
    // The exception only names the place of the check: name the file and
    // GDBM's reason here, so that a damaged database can be found.
    std::string line = "gdbm_open failed: " + failure + ", file " + name;
    if (Contents_Damaged(code)) {
      line += ". The database is a cache: the file " + name +
              " can be deleted, and it will be rebuilt";
    }
    Log_Error(line);
    reason =
        system_error != 0 ? std::strerror(system_error) : gdbm_strerror(code);
    return nullptr;
  }
  auto shared = std::make_shared<Shared_File>(dbf, name, read_only);
  if (!read_only && !gdbm_needs_recovery(dbf)) Note_Sound_State(*shared);
  if (::fstat(gdbm_fdesc(dbf), &status) == 0) {
    registry.files[{status.st_dev, status.st_ino}] = shared;
  }
  return shared;
}

}  // namespace

File_Type::File_Type(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}
File_Type::~File_Type() = default;

void File_Type::Open(const std::string& file_name, bool read_only) {
  std::lock_guard<std::mutex> lock(mu_);
  Drop_File();
  read_only_ = read_only;
  std::string reason;
  file_ = Open_Shared(file_name, read_only, reason);
  if (!file_) {
    throw Open_File_Failed("vek-dbmstorage:170",
                           "\"" + file_name + "\": " + reason);
  }
  losses_at_open_ = file_->losses;
  if (!read_only) Finish_Unfinished_Update(file_);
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
    if (Ensure_Usable(file_)) {
      datum value = gdbm_fetch(file_->dbf(), key_datum);
      data.reset(value.dptr);
      size = value.dsize;
      if (!data) Ensure_Usable(file_);
    }
  }
  if (!data) throw Not_Found("vek-dbmstorage:146");
  return std::string(data.get(), static_cast<std::size_t>(size));
}

bool File_Type::Store(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) throw Not_Initialized("vek-dbmstorage:57");
  if (read_only_) throw Read_Only_Mode("vek-dbmstorage:61");
  if (value.empty()) {
    throw base::Constraint_Error("vek-dbmstorage: length check failed");
  }
  datum key_datum = To_Datum(key);
  datum value_datum = To_Datum(value);
  std::string failure;
  bool stored = false;
  {
    std::lock_guard<std::mutex> file_lock(file_->mu);
    // A file that cannot serve yet drops the value quietly: the repair
    // tried wrote its line.
    if (!Ensure_Usable(file_)) {
      file_->no_room =
          Space_Error(file_->trouble_errno) ? file_->trouble_errno : 0;
      return false;
    }
    Shared_File& file = *file_;
    const bool is_new = file.keys && gdbm_exists(file.dbf(), key_datum) == 0;
    const int no_room = Reserve_Room(file.dbf(), key.size() + value.size());
    file.no_room = 0;
    if (no_room != 0) {
      // Nothing was written: the file stays as it was.
      const std::string line =
          No_Room_Line(file, "gdbm_store", no_room, key, clock_());
      if (line.empty()) return false;
      failure = line;
    } else if (!file.Usable() || gdbm_store(file.dbf(), key_datum, value_datum,
                                            GDBM_REPLACE) != 0) {
      failure = "gdbm_store failed: ";
    } else {
      // The update is complete in the file, synchronised or not.
      if (is_new) ++*file.keys;
      if (file.sound_size) file.sound_size = File_Size(file.dbf());
      if (gdbm_sync(file.dbf()) != 0) failure = "gdbm_sync failed: ";
      // A file left unserved is repaired below, which may drop the value.
      stored = file.Usable();
    }
    if (no_room == 0 && !failure.empty()) {
      failure += Describe_Last(file.dbf()) + ", file " + file.name() +
                 ", key " + std::string(key);
      // A write GDBM refused cleanly leaves the file as it was; one that
      // left it unserved is repaired at once, so reading goes on.
      if (!file.Usable()) {
        Note_Trouble(file);
        const Repair_Result repair = Repair(file_);
        if (!repair.line.empty()) failure += "; " + repair.line;
      }
    }
  }
  // Callers that need not know compute the value again next time.
  if (!failure.empty()) Log_Error(failure);
  return stored;
}

bool File_Type::Delete(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) throw Not_Initialized("vek-dbmstorage:24");
  if (read_only_) throw Read_Only_Mode("vek-dbmstorage:28");
  datum key_datum = To_Datum(key);
  std::lock_guard<std::mutex> file_lock(file_->mu);
  if (!Ensure_Usable(file_)) return false;
  Shared_File& file = *file_;
  // Freeing a record may add avail blocks to the file.
  if (const int no_room = Reserve_Room(file.dbf(), 0); no_room != 0) {
    const std::string line =
        No_Room_Line(file, "gdbm_delete", no_room, key, clock_());
    if (!line.empty()) Log_Error(line);
    return false;
  }
  if (gdbm_delete(file.dbf(), key_datum) != 0) {
    Ensure_Usable(file_);
    return false;
  }
  if (file.keys && *file.keys > 0) --*file.keys;
  if (file.sound_size) file.sound_size = File_Size(file.dbf());
  return true;
}

std::optional<File_Type::Value> File_Type::Find(std::string_view key) {
  base::Brief_Lock lock(mu_);
  if (!file_) return std::nullopt;
  datum key_datum = To_Datum(key);
  base::Brief_Lock file_lock(file_->mu);
  if (!Ensure_Usable(file_)) return std::nullopt;
  datum found = gdbm_fetch(file_->dbf(), key_datum);
  if (found.dptr == nullptr) {
    // A read that found the file damaged repairs it for the next ones.
    Ensure_Usable(file_);
    return std::nullopt;
  }
  std::unique_ptr<char, Free_Deleter> data(found.dptr);
  auto value = std::make_shared<const std::string>(
      data.get(), static_cast<std::size_t>(found.dsize));
  return Value(std::move(value));
}

bool File_Type::Short_Of_Room() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return false;
  std::lock_guard<std::mutex> file_lock(file_->mu);
  return file_->no_room != 0;
}

bool File_Type::Exists(std::string_view key) {
  base::Brief_Lock lock(mu_);
  if (!file_) return false;
  datum key_datum = To_Datum(key);
  base::Brief_Lock file_lock(file_->mu);
  if (!Ensure_Usable(file_)) return false;
  if (gdbm_exists(file_->dbf(), key_datum) == 1) return true;
  Ensure_Usable(file_);
  return false;
}

}  // namespace vek::dbmstorage
