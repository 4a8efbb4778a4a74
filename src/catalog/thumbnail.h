#ifndef CATALOG_THUMBNAIL_H_
#define CATALOG_THUMBNAIL_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "catalog/catalog.h"
#include "catalog/dbm_storage.h"

// Thumbnails: a picture reduced to a pixel budget (width times height) and
// encoded as JPEG. The budgets of the configuration are the scales; each has
// one database file mapping a picture's URL to the picture's date and the
// thumbnail, so a thumbnail is computed once and served until the picture
// changes. Any other budget is computed on every call. A prefetch thread
// walks the catalogue tree and builds what is missing or outdated ahead of
// the requests.
//
// Database files, in the thumbnail directory (its text used unchanged):
//   <dir>/thumbnails_ <scale>.db      one per scale, note the blank
//   <dir>/thumbnails_ <scale>.db.sum  the checksums of its records
//   <dir>/Directories_date.db         date of each completely walked directory
// Thumbnail record: key = directory URL without one trailing "/", "/",
// picture name; value = the picture's date (24 bytes, catalog::To_Bytes)
// followed by the JPEG bytes. Checksum record: the same key; value = the
// CRC-32C of the thumbnail record's value, then of the 20 bytes after it
// (the picture's size and change time in nanoseconds, each 8 bytes, and
// the scale, 4 bytes), then of the key; all little-endian. The checksum
// file also holds kChecked_Key once a walk has built again every record
// without such a checksum. Directory record: key = the walk URL ("/a/b"), value
// = the directory's date (24 bytes).
namespace vek::thumbnail {

// The key of the checksum file's mark that every record of its database
// without a checksum of the present form was built again; no record's key
// (they hold a "/").
inline constexpr char kChecked_Key[] = "checksum form 2";

// Raised by a call on the prefetch thread that has already ended (a second
// launch of the walk).
BASE_DECLARE_EXCEPTION(Tasking_Error, "TASKING_ERROR");
// Raised to a caller whose thumbnail would wait for a build slot while the
// queue of builds waiting for one is full; the client may ask again.
BASE_DECLARE_EXCEPTION(Build_Queue_Full, "VEK.THUMBNAIL.BUILD_QUEUE_FULL");
// Raised to a caller that would wait for a build (a slot, or another
// caller's build of the same record) once waits are stopped.
BASE_DECLARE_EXCEPTION(Build_Stopped, "VEK.THUMBNAIL.BUILD_STOPPED");

// What a caller does when the queue of builds waiting for a slot is full.
enum class When_Full {
  kRefuse,  // raise Build_Queue_Full: requests, which the client repeats
  kWait,    // wait for room: callers that cannot simply answer later
};

// Pixel budgets, each at least 1, in configuration order.
using Scale_Array = std::vector<int>;

// The comma-separated scales of the configuration: "600000, 20000" gives
// {600000, 20000}; blanks around a number are allowed, "" gives an empty
// list. Raises base::Constraint_Error for an empty piece, a piece that is no
// integer, a value below 1 and more than 1000 pieces.
Scale_Array Read(std::string_view text);

// Thumbnail records found whole and fresh when they were read from their
// database, each kept with the picture's state it was found fresh for: a
// record served again costs one lookup here, with no read, no look in the
// checksum file and no checksum over its bytes. What is kept was checked
// when it was read and never changes, so damage written into the file
// later is never served from here; it is caught when the record is next
// read from the file. The cache forgets a record before it stores or
// deletes it. Bounded in bytes, first in first out. Thread-safe.
class Checked_Records {
 public:
  // The value kept for key, when it was found fresh for a picture in
  // state; else null.
  std::shared_ptr<const std::string> Find(
      std::string_view key, const catalog::File_State& state) const;
  // Keeps value, checked and found fresh for state, under key.
  void Remember(std::string_view key, std::shared_ptr<const std::string> value,
                const catalog::File_State& state);
  void Forget(std::string_view key);

 private:
  static constexpr std::size_t kMax_Bytes = 2u << 20;
  static constexpr std::size_t kMax_Value_Bytes = kMax_Bytes / 16;
  // Memory an entry takes beside its bytes: its list and index nodes, the
  // key's heap copy.
  static constexpr std::size_t kEntry_Overhead = 160;
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> value;
    catalog::File_State state;
  };
  static std::size_t Entry_Bytes(const Entry& entry) {
    return entry.key.size() + entry.value->size() + kEntry_Overhead;
  }
  void Forget_Locked(std::string_view key);

  // Guards the members below; held only for a lookup or an update.
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // newest first
  // Each key viewed in its entry.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

// What the cache keeps knowing of one scale's database while it is open.
// Thread-safe.
class Database_Notes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // checked: whether the checksum file vouched, when it was opened, that
  // every record without a checksum of the present form had been built
  // again (it holds kChecked_Key).
  Database_Notes(bool checked, Clock clock)
      : checked_(checked), clock_(std::move(clock)) {}

  // Whether a walk through every directory is still to build again the
  // records without a checksum of the present form.
  bool Needs_Full_Walk() const { return !checked_.load(); }
  // Such a walk completed.
  void Full_Walk_Done() { checked_.store(true); }

  // A store was dropped for lack of room: the walk stops building for this
  // database for a minute, then its next build tries a store again.
  void Short_Of_Room() EXCLUDES(mu_);
  // A store went through: building goes on.
  void Room_Found() EXCLUDES(mu_);
  // Whether the walk is to build nothing for this database now.
  bool Paused() const EXCLUDES(mu_);

  // Records without a checksum of the present form built and stored again.
  void Count_Rebuilt_Without_Checksum() { ++rebuilt_without_checksum_; }
  // Those counted since the last call.
  std::uint64_t Take_Rebuilt_Without_Checksum() {
    return rebuilt_without_checksum_.exchange(0);
  }

 private:
  std::atomic<bool> checked_;
  const Clock clock_;
  std::atomic<std::uint64_t> rebuilt_without_checksum_{0};
  // Read by every walk step: no lock while there is room.
  std::atomic<bool> short_of_room_{false};
  mutable base::Mutex mu_;
  std::chrono::steady_clock::time_point next_try_ GUARDED_BY(mu_){};
};

// One scale, its open database, the database of the records' checksums
// beside it, the records of both lately read and found sound, and what the
// cache knows of the database.
struct Thumbnail_File {
  int Scale;
  dbmstorage::File_Access File;
  dbmstorage::File_Access Sums;
  std::shared_ptr<Checked_Records> Checked;
  std::shared_ptr<Database_Notes> Notes;
};
using Thumbnail_Array = std::vector<Thumbnail_File>;

// "<dir>/thumbnails_ <scale>.db", "<dir>/thumbnails_ <scale>.db.sum" and
// "<dir>/Directories_date.db".
std::string Thumbnail_File_Name(const std::string& thumbnail_directory_path,
                                int scale);
std::string Checksum_File_Name(const std::string& thumbnail_directory_path,
                               int scale);
std::string Directories_File_Name(const std::string& thumbnail_directory_path);

// A freshly computed thumbnail of image (image->Create_Thumbnail) encoded as
// JPEG in memory. Raises base::Constraint_Error for a null image or a negative
// budget; the picture's and the encoder's exceptions pass unchanged.
std::string Construct_Thumbnail(const catalog::Image* image, int pixel_budget);

// A thumbnail's JPEG bytes, *bytes from offset on, handed on without a
// copy: a stored one shares its record's value (the date, then the JPEG)
// with the memory of checked records, a built one holds its own. bytes is
// never null and never changes.
struct Shared_Jpeg {
  std::shared_ptr<const std::string> bytes;
  std::size_t offset = 0;

  std::string_view View() const {
    return std::string_view(*bytes).substr(offset);
  }
};

// A thumbnail built now, with the state of the picture it was built from
// (catalog::Image::Build_Thumbnails).
struct Built_Jpeg {
  std::string jpeg;
  catalog::File_State state;
};

// Construct_Thumbnail with the picture's state it was built from. Raises
// as Construct_Thumbnail and catalog::Picture_Changing.
Built_Jpeg Build_Thumbnail(const catalog::Image* image, int pixel_budget);

// Thumbnail builds going on in a cache.
struct Build_Counts {
  int running = 0;           // holding one of the build slots
  int queued = 0;            // waiting for a slot, in arrival order
  int waiting_for_room = 0;  // waiting for the queue to have room
  int joined = 0;  // waiting for another caller's build of the same record
};

// A thumbnail cache with its prefetch thread. The process uses one, through
// the functions at the end of this header; tests make their own. Thread-safe:
// Get_Thumbnail runs on any number of threads at once, beside the prefetch
// thread; Init and Close are called once each, in that order.
//
// Builds are bounded: at most Max_Builds thumbnails are computed at once
// (the others wait their turn, first come first served, at most
// Max_Queued of them), and callers that miss the same record of a
// configured scale at the same time share one build. A caller waiting for
// a slot, or for another caller's build, and building is inside a
// base::Blocking_Region, so a thread pool does not count it as busy.
//
// A stored record is served only while the picture's date equals the
// stored one, its size and change time equal those its checksum record
// keeps (a picture replaced by one of the same date, as cp -p or touch -r
// leave it, has another change time), and the value is sound: it looks
// whole (long enough, JPEG start and end markers) and its checksum agrees,
// checked on every serve. A record and its checksum are written, and read,
// as one pair under a lock of their key, so a reader never sees half of a
// writer's pair. A record without a checksum of the present form (lost
// with its file, or written before the checksum covered the scale and the
// key) is never served: it is built again with its checksum, the count of
// those written per database as one info line at the end of each walk that
// built any, and at Close. A database whose checksum file lacks
// kChecked_Key has its next walk visit every directory, so that all of
// them are built again at once; the walk then writes the key. A damaged record
// (a value or checksum that disagree: a stray write, a crash between the two
// stores), found so twice, the second time under its key's lock, is
// deleted with an error line naming the database and the key, and built
// again.
//
// While a database drops stores for lack of room, the walk builds nothing
// for it: it tries one store again a minute later, or builds again as soon
// as a request's store goes through. Requests are built and served
// meanwhile, not stored. A thumbnail is stored
// only when the picture's state was the same before and after its build
// and its date lay at least two seconds from the start of the build: dates
// have whole seconds, so a picture still being written would otherwise keep
// the thumbnail of its partial state. (A date further ahead, as a camera's
// clock leaves it, does not change in a write now.)
class Cache {
 public:
  // Pause of the prefetch thread between two walks; at most max_builds
  // builds at once, 0 meaning one per processor. clock times the waits of
  // a database short of room and its lines (tests set it); none means
  // std::chrono::steady_clock.
  using Clock = Database_Notes::Clock;
  explicit Cache(std::chrono::milliseconds pause = std::chrono::seconds(10),
                 int max_builds = 0, Clock clock = nullptr);
  // Ends the prefetch thread after the thumbnail in progress; the databases
  // close with the object.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Opens (creating when missing) one database per scale and the directory
  // date database in thumbnail_directory_path, orders the scales largest
  // first, and with launch_prefetch_task starts the prefetch thread on
  // directory_root (URL ""). directory_root stays owned by the caller and
  // must outlive Close; only the prefetch thread uses it. Raises
  // dbmstorage::Open_File_Failed when a database cannot be opened; then
  // every database opened so far is closed again, no scale is in use and no
  // walk is started. Raises std::system_error when the thread cannot be
  // made; the databases then stay in use and no walk runs. Waits stopped
  // before (Stop_Waiting) are allowed again: the process's cache may be
  // opened again after Close (tests do).
  void Init(const std::string& thumbnail_directory_path,
            const Scale_Array& scales, catalog::Directory* directory_root,
            bool launch_prefetch_task) EXCLUDES(mu_);
  // Sets Is_Closing, stops the waits (Stop_Waiting), waits for the prefetch
  // thread to end (after the thumbnail in progress) and closes every
  // database, largest scale first, then the directory date database. Raises
  // dbmstorage::Not_Initialized when a database is not open.
  void Close();

  // The JPEG thumbnail of image for the budget pixel_budget. url_path is the
  // URL of the directory holding image, with or without its trailing "/". For a
  // configured scale the stored thumbnail is returned while the picture's
  // date equals the stored one; otherwise (and when missing or damaged) it
  // is computed and stored (see the class comment). A damaged record is
  // deleted, with an error line naming the database and the key. A caller
  // that misses a record another caller is building waits for that build and
  // returns its outcome when that build read the picture at the date this
  // caller saw; else it builds again. Other budgets, and every budget before
  // Init, are computed and not stored. The caller keeps image. Raises
  // base::Constraint_Error for a null image and a negative budget;
  // Build_Queue_Full when a build would queue behind Max_Queued others and
  // when_full is kRefuse; Build_Stopped when it would wait after
  // Stop_Waiting; the exceptions of the picture, the encoder and the
  // database pass unchanged. *store_refused, when given, is set to true when
  // the thumbnail returned was to be stored and was not: the database
  // refused it, or the picture changed during the build or lately; it is
  // left alone otherwise.
  //
  // A picture that changes while it is read (catalog::Picture_Changing) is
  // read again, kBuild_Tries times in all; then Picture_Changing passes:
  // nothing read while the picture changed is stored or returned.
  //
  // build, when given, makes the thumbnail instead of Construct_Thumbnail
  // (the walk's builder shares one decode between budgets); it must give the
  // same bytes, with the picture's state they were built from.
  using Builder =
      std::function<Built_Jpeg(const catalog::Image* image, int pixel_budget)>;
  static constexpr int kBuild_Tries = 4;
  std::string Get_Thumbnail(const std::string& url_path,
                            const catalog::Image* image, int pixel_budget,
                            When_Full when_full = When_Full::kRefuse,
                            const Builder* build = nullptr,
                            bool* store_refused = nullptr)
      EXCLUDES(flights_mu_);
  // Get_Thumbnail without a copy of the bytes: what the requests serve.
  Shared_Jpeg Get_Shared_Thumbnail(const std::string& url_path,
                                   const catalog::Image* image,
                                   int pixel_budget,
                                   When_Full when_full = When_Full::kRefuse,
                                   const Builder* build = nullptr,
                                   bool* store_refused = nullptr)
      EXCLUDES(flights_mu_);

  // Callers waiting for a build slot or for another caller's build give up
  // at once with Build_Stopped, and later callers never wait: a build starts
  // only on a slot free at once. The walk returns at its next check. Lasts
  // until the next Init. Close and Stop imply it.
  void Stop_Waiting() EXCLUDES(flights_mu_);

  // The walk of one directory and of everything below it: the thumbnails of
  // every picture at every scale (smallest first), then the
  // sub-directories; then the directory's date is recorded, unless a
  // thumbnail in it or below it was built but not stored (a full disk, a
  // picture still being written): the next walk then visits it again. A picture
  // is decoded once for all the budgets that read it at the same reduction
  // (budgets built ahead wait in memory for their turn, up to a bound), so
  // the order of stores stays scale by scale. Skipped when
  // Should_Explore_Directory says so (not when a database of the cache
  // lost records since the last complete walk: then every directory is
  // walked, so that every lost record comes back), and when the directory
  // on disk was reached before in this walk (a symbolic link leading back
  // up the tree), with a debug line; returns early once Is_Closing is set or
  // waits are stopped. Failures of a picture (the error line names it), a
  // sub-directory or the directory itself are written as error lines and end
  // that part only; a picture that fails is written once, not again until
  // its state changes. Raises base::Constraint_Error for a null directory;
  // the exceptions of directory->Get_Name pass.
  void Construct_Thumbnail(const std::string& url_path,
                           catalog::Directory* directory);
  // True when directory has no date, was never recorded, or its recorded date
  // is earlier than its date now. Raises
  // base::Constraint_Error for a null directory or a recorded value shorter
  // than 24 bytes.
  bool Should_Explore_Directory(const std::string& url_path,
                                catalog::Directory* directory);
  // Records directory's date now under url_path; nothing for url_path "" (the
  // root of the walk) or a directory without a date. Raises
  // base::Constraint_Error for a null directory.
  void Touch(const std::string& url_path, catalog::Directory* directory);

  // Set by Close (and by the destructor); never reset.
  bool Is_Closing() const { return is_closing_.load(); }
  // The scales in use with their databases, largest first; empty before
  // Init.
  Thumbnail_Array Thumbnails() const;
  // Sets Is_Closing, stops the waits and ends the prefetch thread, writing
  // nothing; the databases stay open. Used at destruction and at exit.
  void Stop();

  int Max_Builds() const { return max_builds_; }
  // Callers that may wait for a slot at once; one more is refused.
  int Max_Queued() const { return build_slots_.Max_Queued(); }
  // The builds going on now.
  Build_Counts Builds() const EXCLUDES(flights_mu_);

 private:
  // Admits at most a fixed number of holders at once, in arrival order,
  // with at most a fixed number waiting. Thread-safe.
  class Build_Slots {
   public:
    Build_Slots(int slots, int max_queued)
        : slots_(slots), max_queued_(max_queued) {}
    // Takes a slot, waiting behind the callers that came before. Raises
    // Build_Queue_Full when max_queued callers wait already and when_full is
    // kRefuse, Build_Stopped when it would wait after Stop_Waiting.
    void Acquire(When_Full when_full) EXCLUDES(mu_);
    void Release() EXCLUDES(mu_);
    void Stop_Waiting() EXCLUDES(mu_);
    void Allow_Waiting() EXCLUDES(mu_);
    int Max_Queued() const { return max_queued_; }
    // Holders, waiters and waiters for room now (Build_Counts).
    Build_Counts Counts() const EXCLUDES(mu_);

   private:
    const int slots_;
    const std::size_t max_queued_;
    mutable base::Mutex mu_;
    base::CondVar cv_;
    int running_ GUARDED_BY(mu_) = 0;
    int waiting_for_room_ GUARDED_BY(mu_) = 0;
    bool stopped_ GUARDED_BY(mu_) = false;
    unsigned long next_ticket_ GUARDED_BY(mu_) = 0;
    // Tickets of the waiting callers, in arrival order.
    std::deque<unsigned long> queue_ GUARDED_BY(mu_);
  };

  // How a build failed, for the callers that waited for it.
  enum class Failure_Kind { kNone, kQueue_Full, kStopped, kChanging, kOther };
  // One build of a record that later callers wait for. Thread-safe.
  struct Flight {
    base::Mutex mu;
    base::CondVar cv;
    bool landed GUARDED_BY(mu) = false;
    Shared_Jpeg thumbnail GUARDED_BY(mu);
    Failure_Kind failure_kind GUARDED_BY(mu) = Failure_Kind::kNone;
    // The build's failure; each waiter raises a copy of its own.
    std::optional<base::Exception> failure GUARDED_BY(mu);
    // The picture's state the build read, when it read one throughout.
    std::optional<catalog::File_State> read_at GUARDED_BY(mu);
    // The database refused to store the thumbnail.
    bool refused GUARDED_BY(mu) = false;
  };
  using Flight_Key = std::pair<int, std::string>;  // scale, record key

  // Construct_Thumbnail, knowing the directories walked so far; with
  // revisit, whatever the recorded dates. False when a thumbnail store was
  // refused in the walk or the walk stopped early: the callers above do
  // not record their directories either.
  bool Walk(const std::string& url_path, catalog::Directory* directory,
            std::set<catalog::Directory_Identity>& walked, bool revisit);
  // The times the cache's databases lost records, all together.
  std::uint64_t Losses() const;
  // Whether the walk is to return now.
  bool Walk_Stopping() const { return Is_Closing() || waits_stopped_.load(); }
  // The thumbnail computed within the build bound, tried again while the
  // picture changes as it is read.
  Built_Jpeg Build(const catalog::Image* image, int pixel_budget,
                   When_Full when_full, const Builder* build = nullptr);
  // A record and its checksum record, read as one pair.
  struct Record_Pair {
    std::optional<dbmstorage::File_Type::Value> record;
    std::optional<dbmstorage::File_Type::Value> sum;
  };
  // The lock of key's record pair in the database of scale.
  base::Mutex& Record_Lock(int scale, std::string_view key) const;
  Record_Pair Read_Pair(const Thumbnail_File& thumbnail_file,
                        const std::string& key) const;
  // The stored thumbnail of key in thumbnail_file when it is that of the
  // picture in state and sound (see the class comment); a damaged one is
  // deleted with its checksum, with an error line. *without_checksum, when
  // given, is set when the record is to be built again for want of its
  // checksum.
  std::optional<Shared_Jpeg> Stored(const Thumbnail_File& thumbnail_file,
                                    const std::string& key,
                                    const catalog::File_State& state,
                                    bool* without_checksum = nullptr);
  // Deletes key's record and checksum when, read again under their lock,
  // they still show the damage, with an error line.
  void Delete_Damaged(const Thumbnail_File& thumbnail_file,
                      const std::string& key, const Record_Pair& pair,
                      std::string problem);
  // Stores the thumbnail of the picture in state under key, with its
  // checksum, as one pair. False when either was refused; the record is
  // then gone. Notes a refusal for lack of room, and room found.
  bool Store(const Thumbnail_File& thumbnail_file, const std::string& key,
             const catalog::File_State& state, std::string_view jpeg);
  // The stored thumbnail of key when it is fresh, else the one computed now,
  // stored when the picture held still (see the class comment). read_at is
  // set to the picture's state the build read, and emptied when that state
  // moved during the build; refused is set when the thumbnail was not
  // stored although it was built to be (the database refused it, or the
  // picture moved during the build or lately).
  Shared_Jpeg Refresh(const Thumbnail_File& thumbnail_file,
                      const std::string& key, const catalog::Image* image,
                      int pixel_budget, When_Full when_full,
                      const Builder* build,
                      std::optional<catalog::File_State>& read_at,
                      bool& refused);
  // Hands the build's outcome to the callers waiting for it: thumbnail, or
  // the exception being handled when failed.
  void Land(const Flight_Key& key, Flight& flight, Shared_Jpeg thumbnail,
            bool failed, std::optional<catalog::File_State> read_at,
            bool refused) EXCLUDES(flights_mu_);
  // Whether the walk writes the failure of the picture of key, which was
  // in state (none when unknown): only the first time for that state.
  bool First_Walk_Failure(const std::string& key,
                          const std::optional<catalog::File_State>& state)
      EXCLUDES(mu_);
  // Writes, per database, how many records without a checksum were built
  // again since the last such line.
  void Log_Rebuilt_Without_Checksum() const;

  // The prefetch thread and its two meeting points: Load_Thumbnails starts
  // the walks, Is_Closed ends them. Thread-safe.
  class Prefetch_Task {
   public:
    Prefetch_Task(Cache* cache, std::chrono::milliseconds pause);
    ~Prefetch_Task();
    // Starts the thread on url and directory_root. Raises Tasking_Error once
    // the task has been started or has ended, and std::system_error when
    // the thread cannot be made (the task is then still not started).
    void Load_Thumbnails(std::string url, catalog::Directory* directory_root)
        EXCLUDES(mu_);
    // Returns when the task has ended: at once when it was never started or
    // is pausing, else after the walk in progress has returned. With
    // rendezvous the task writes its "Is_Closed" or "abording" line; a stop
    // without it (destruction, exit) writes nothing.
    void Is_Closed(bool rendezvous) EXCLUDES(mu_);

   private:
    void Body() EXCLUDES(mu_);

    Cache* const cache_;
    const std::chrono::milliseconds pause_;
    base::Mutex mu_;
    base::CondVar cv_;
    bool started_ GUARDED_BY(mu_) = false;
    bool ended_ GUARDED_BY(mu_) = false;
    bool close_requested_ GUARDED_BY(mu_) = false;
    bool quiet_ GUARDED_BY(mu_) = false;
    // Set before the thread starts, then read by the thread alone.
    std::string url_;
    catalog::Directory* root_ = nullptr;
    std::thread thread_ GUARDED_BY(mu_);
  };

  // The scales in use, null before Init; valid for the cache's life.
  const Thumbnail_Array* Current() const {
    return current_.load(std::memory_order_acquire);
  }

  // Read on every request: published once, without a lock, and kept (with
  // any earlier one) until the cache goes.
  std::atomic<const Thumbnail_Array*> current_{nullptr};
  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<const Thumbnail_Array>> published_
      GUARDED_BY(mu_);
  // Losses() when the last complete walk began.
  std::uint64_t losses_walked_ GUARDED_BY(mu_) = 0;
  // Pictures whose failure the walk wrote, with their state then; cleared
  // when it grows past a bound.
  std::map<std::string, std::optional<catalog::File_State>> walk_failures_
      GUARDED_BY(mu_);
  const Clock clock_;
  // Locks of the record pairs, a key's chosen by its hash.
  static constexpr std::size_t kRecord_Locks = 64;
  mutable std::array<base::Mutex, kRecord_Locks> record_locks_;
  // Set by Init before the scales are published; names the files in error
  // lines.
  std::string directory_path_;
  dbmstorage::File_Type directories_modification_;
  std::atomic<bool> is_closing_{false};
  std::atomic<bool> waits_stopped_{false};
  const int max_builds_;
  Build_Slots build_slots_;
  mutable base::Mutex flights_mu_;
  std::map<Flight_Key, std::shared_ptr<Flight>> flights_
      GUARDED_BY(flights_mu_);
  int joined_ GUARDED_BY(flights_mu_) = 0;
  Prefetch_Task prefetch_;  // last: its thread ends before the rest goes
};

// The process-wide cache. The configuration reader calls Read, the front end
// Init at its start and Close at its stop; the request handlers and the
// e-mail of a selection call Get_Thumbnail. When the program ends without
// Close, the prefetch thread is ended at exit (after the thumbnail in
// progress) so it never keeps the process alive nor outlives what it uses.
void Init(const std::string& thumbnail_directory_path,
          const Scale_Array& scales, catalog::Directory* directory_root,
          bool launch_prefetch_task);
void Close();
std::string Get_Thumbnail(const std::string& url_path,
                          const catalog::Image* image, int pixel_budget,
                          When_Full when_full = When_Full::kRefuse);
Shared_Jpeg Get_Shared_Thumbnail(const std::string& url_path,
                                 const catalog::Image* image, int pixel_budget,
                                 When_Full when_full = When_Full::kRefuse);
// Cache::Stop_Waiting of the process's cache: a host calls it when a stop
// is asked, before it shuts the web server down.
void Stop_Waiting();
// The builds going on in the process's cache.
Build_Counts Builds();
bool Is_Closing();

}  // namespace vek::thumbnail

#endif  // CATALOG_THUMBNAIL_H_
