#ifndef CATALOG_DBM_STORAGE_H_
#define CATALOG_DBM_STORAGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/exception.h"

// Byte-string values under text keys in one GDBM database file per object.
namespace vek::dbmstorage {

BASE_DECLARE_EXCEPTION(Open_File_Failed, "VEK.DBMSTORAGE.OPEN_FILE_FAILED");
BASE_DECLARE_EXCEPTION(Not_Found, "VEK.DBMSTORAGE.NOT_FOUND");
BASE_DECLARE_EXCEPTION(Not_Initialized, "VEK.DBMSTORAGE.NOT_INITIALIZED");
BASE_DECLARE_EXCEPTION(Read_Only_Mode, "VEK.DBMSTORAGE.READ_ONLY_MODE");

namespace detail {
class Shared_File;
}  // namespace detail

// One open key/value database file. Every operation runs entirely under the
// object's lock and under the lock of the open file, so request threads and
// the prefetch thread can share one object. Thread-safe.
//
// GDBM refuses a second open of a file that is already open, even within one
// process. Objects of one process that open the same file (same device and
// inode, whatever the name) therefore share one GDBM handle and its lock;
// the handle is closed when the last of them closes. A file already open
// for reading only cannot be opened again for writing in the same process.
//
// A store first reserves on the disk the room its update may take, and is
// dropped when there is none (a full disk, a file size limit): the file goes
// on serving what it held and stores again once there is room. An error line
// tells of it, at most one a minute per file, with the count of the updates
// dropped since the line before. A write that fails all the same leaves the
// file as its last complete update did. A writer's file GDBM finds damaged is
// recovered with gdbm_recover, or else replaced by an empty one, the
// damaged one kept as "<name>.broken" while the disk has room for it; the
// contents are derived data, rebuilt on demand. While a recovery fails
// (for lack of room, say) it is tried again at most once a second, and the
// file answers as empty and drops stores meanwhile. Each attempt writes one
// error line with GDBM's reason and errno, and the keys lost. The same holds
// at Open: a writer's file GDBM refuses to open for its contents (garbage in
// its header, a file cut short) is set aside and created anew, and one that
// cannot be created for lack of room answers as empty until it can, each
// with one error line. A reader's file GDBM refuses still fails Open.
//
// Keys are passed to GDBM as their bytes without a terminator; values are
// bytes held in std::string. The object closes its file when destroyed.
class File_Type {
 public:
  // clock gives the time of the lines of dropped updates (tests set it);
  // none means std::chrono::steady_clock.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit File_Type(Clock clock = nullptr);
  ~File_Type();
  File_Type(const File_Type&) = delete;
  File_Type& operator=(const File_Type&) = delete;

  // Opens file_name read-only (GDBM_READER) or read-write, creating a missing
  // file with mode 0664 (GDBM_WRCREAT). A handle already held is dropped
  // first. Raises Open_File_Failed when the file cannot be opened (for a
  // writer: for another reason than damaged contents or a lack of room, a
  // missing directory say), its detail the quoted file name and the
  // system's (or GDBM's) reason: "\"./thumbs/a.db\": No such file or
  // directory"; the object is then not open.
  void Open(const std::string& file_name, bool read_only);
  // Raises Not_Initialized when not open.
  void Close();
  // The value of key. Raises Not_Initialized when not open, Not_Found when
  // the key is not stored.
  std::string Get(std::string_view key);
  // Stores value under key, replacing an older value, then synchronises the
  // file. Raises Not_Initialized when not open, Read_Only_Mode when opened for
  // reading only, base::Constraint_Error for an empty value. A store or
  // sync the library refuses is written as an error line; nothing is raised.
  // True when the value is now in the file; false when it was refused or
  // dropped (no room, a failed write, a repair pending or made).
  bool Store(std::string_view key, std::string_view value);
  // True when the key was stored and is now gone. Raises Not_Initialized
  // and Read_Only_Mode as Store does.
  bool Delete(std::string_view key);
  // False when the key is not stored or the object is not open.
  bool Exists(std::string_view key);

  // Whether the last store tried on the file (or a delete since) was
  // dropped for lack of room. False when not open.
  bool Short_Of_Room() const;

  // A stored value, read once and shared by whoever holds it.
  class Value {
   public:
    std::string_view View() const { return *bytes_; }
    // The bytes themselves, never null; they never change.
    const std::shared_ptr<const std::string>& Shared() const { return bytes_; }

   private:
    friend class File_Type;
    explicit Value(std::shared_ptr<const std::string> bytes)
        : bytes_(std::move(bytes)) {}
    std::shared_ptr<const std::string> bytes_;
  };
  // The value of key, or nothing when the key is not stored or the object
  // is not open: Exists and Get in one lookup, read from the file.
  std::optional<Value> Find(std::string_view key);

  // How many times the file this object has open lost records it held (a
  // recovery that dropped keys, or the file moved aside and created anew),
  // counted over every file the object had open: it only grows. Callers
  // that fill the file compare it with an earlier reading to know that
  // records they stored may be gone.
  std::uint64_t Losses() const;

 private:
  // Lets the file go, keeping its losses. Caller holds mu_.
  void Drop_File();

  mutable std::mutex mu_;
  std::shared_ptr<detail::Shared_File> file_;  // null while not open
  bool read_only_ = false;
  Clock clock_;
  // Losses of the files held before, and the file's count when it was
  // opened by this object.
  std::uint64_t losses_before_ = 0;
  std::uint64_t losses_at_open_ = 0;
};

using File_Access = std::shared_ptr<File_Type>;

}  // namespace vek::dbmstorage

#endif  // CATALOG_DBM_STORAGE_H_
