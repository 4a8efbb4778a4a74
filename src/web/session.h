// Web sessions: an id carried in the cookie "AWS=", a small store of
// key/value texts per id, expiry after a lifetime without requests, and a
// deletion callback told of every expired id.
#ifndef WEB_SESSION_H_
#define WEB_SESSION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace web::session {

// Told the id of each session the cleaner removed; runs on the cleaner's
// thread, never under the store's lock.
using Callback = std::function<void(const std::string& id)>;

inline constexpr std::chrono::milliseconds kDefault_Lifetime{600'000};
inline constexpr std::chrono::milliseconds kDefault_Cleanup_Interval{60'000};
// Most sessions a store holds at once.
inline constexpr std::size_t kDefault_Max_Sessions = 100'000;

// What ending a session would lose, as its owner tells it (Set_Worth).
// Counted only once the session's cookie has come back (Touch): a session
// whose cookie never came back is one that no browser kept, a script's or a
// flood's.
enum class Worth {
  kNothing,   // no values of the user's own (a new session)
  kData,      // values the user gathered
  kSignedIn,  // a sign-in, which costs the user a password prompt
};
inline constexpr int kWorths = 3;

// Who holds a session: the client address that opened it and, on a host
// with accounts, the account signed in to it ("" for none).
struct Holder {
  std::string address;
  std::string account;
};

// The sessions of the process. Ids are 32 hexadecimal digits from the
// cryptographic random source, so they cannot be guessed. A session lives
// until `lifetime` has passed since its last request; the cleaner thread
// then removes it and calls the callback, and its id is never served again.
// A store holds at most a bounded number of sessions, and its owners keep
// at most a bounded number of bytes for them all (as told by Set_Worth).
// Past either bound the heaviest holder pays: a session goes of the account
// that holds the most (sessions past the count, bytes past the bytes), of
// that account's sessions those of its client address that holds the most,
// and of these in the eviction order: first those whose cookie never came
// back, whatever they hold; then those whose cookie came back, of the least
// Worth first; within each of these classes the least recently used
// (created or touched longest ago) first. Sessions without an account are
// all of the account "", so without accounts the client address decides.
// A Create past the count drops others and tells the callback of each, on
// the creating thread; a Set_Worth past the bytes hands back the ids it
// dropped. So a flood from one address, or by one account, ends only its
// own sessions while every other holder holds less than it does.
// Owns its cleaner thread, which runs while at least one server with
// sessions is started (Start_Cleaner / Stop_Cleaner). Thread-safe.
class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new session of `holder`, of Worth kNothing and 0 bytes, whose cookie
  // has not come back; returns its id. May drop other sessions (see
  // above).
  std::string Create(const Holder& holder = {}) EXCLUDES(mutex_);
  // A new session of `holder` that takes over the values of `id`; `id` is
  // removed, the callback is told of it on this thread, and it is never
  // served again. When `id` is not a live session the new one starts empty.
  // Returns the new id. For a session whose user changes: an id that
  // someone else learned before then opens nothing.
  std::string Renew(const std::string& id, const Holder& holder = {})
      EXCLUDES(mutex_);
  // A request brought `id` back in its cookie: whether it names a live
  // session. When it does, its lifetime starts again, it is the most
  // recently used, and its Worth counts from now on.
  bool Touch(const std::string& id) EXCLUDES(mutex_);
  bool Exists(const std::string& id) const EXCLUDES(mutex_);
  // Ends session `id` now, without telling the callback: for an owner
  // that has dropped what it kept for the session itself. Returns whether
  // it was there.
  bool Remove(const std::string& id) EXCLUDES(mutex_);

  // The text under `key`, "" when unset or when the session does not exist.
  std::string Get(const std::string& id, const std::string& key) const
      EXCLUDES(mutex_);
  // Sets the text under `key`; ignored for a session that does not exist,
  // so an expired id is never brought back.
  void Set(const std::string& id, const std::string& key,
           const std::string& value) EXCLUDES(mutex_);
  // Sets what ending session `id` would lose and how many bytes its owner
  // keeps for it; ignored for a session that does not exist. Counts as a
  // use of it (not as one that starts its lifetime again). While the bytes
  // of all sessions pass the bound, drops others in the eviction order,
  // never `id`, without telling the callback; returns their ids, for the
  // owner to drop what it keeps for them.
  std::vector<std::string> Set_Worth(const std::string& id, Worth worth,
                                     std::size_t bytes) EXCLUDES(mutex_);

  void Set_Callback(Callback callback) EXCLUDES(mutex_);
  void Set_Lifetime(std::chrono::milliseconds lifetime) EXCLUDES(mutex_);
  // The most sessions held at once (at least 1; kDefault_Max_Sessions
  // until set). Takes effect with the next Create.
  void Set_Max_Sessions(std::size_t max_sessions) EXCLUDES(mutex_);
  // The most bytes (Set_Worth) all sessions are kept with (unbounded until
  // set). Takes effect with the next Set_Worth.
  void Set_Max_Bytes(std::size_t max_bytes) EXCLUDES(mutex_);
  std::size_t Size() const EXCLUDES(mutex_);

  // Removes the expired sessions now and calls the callback for each.
  void Clean() EXCLUDES(mutex_);

  // The cleaner thread runs Clean every `interval` while the count of
  // starts exceeds that of stops.
  void Start_Cleaner(std::chrono::milliseconds interval)
      EXCLUDES(cleaner_mutex_);
  void Stop_Cleaner() EXCLUDES(cleaner_mutex_);

 private:
  // A new session of `holder`, given the values of *old_id when that one
  // is alive; *old_id ends.
  std::string Open(const std::string* old_id, const Holder& holder)
      EXCLUDES(mutex_);

  // The eviction classes, dropped in this order: sessions whose cookie
  // never came back, then those whose cookie came back by Worth.
  static constexpr int kClasses = 1 + kWorths;
  // What a holder holds.
  struct Load {
    std::size_t sessions = 0;
    std::size_t bytes = 0;
  };
  // The bound a store keeps: of its count of sessions, or of their bytes.
  enum class Bound { kCount, kBytes };
  // Members (of type T, each with a `load`) ordered by what they hold,
  // for each bound. Thread-compatible.
  template <typename T>
  class Ranking {
   public:
    void Add(T* member) {
      by_count_.emplace(member->load.sessions, member);
      by_bytes_.emplace(member->load.bytes, member);
    }
    void Remove(T* member) {
      by_count_.erase({member->load.sessions, member});
      by_bytes_.erase({member->load.bytes, member});
    }
    // Each member, the one that holds the most first, until `visit` says
    // it is done; returns what it said last.
    template <typename Visit>
    bool Heaviest_First(Bound bound, Visit visit) const {
      const auto& ranked = bound == Bound::kCount ? by_count_ : by_bytes_;
      for (auto it = ranked.rbegin(); it != ranked.rend(); ++it) {
        if (visit(*it->second)) return true;
      }
      return false;
    }

   private:
    std::set<std::pair<std::size_t, T*>> by_count_;
    std::set<std::pair<std::size_t, T*>> by_bytes_;
  };
  // The sessions of one client address under one account: the ids of
  // each class, most recently used first.
  struct Group {
    Load load;
    std::list<const std::string*> classes[kClasses];
  };
  struct Account {
    Load load;
    std::map<std::string, Group> groups;  // by client address
    Ranking<Group> ranking;
  };
  struct Session {
    std::chrono::steady_clock::time_point last_used;
    std::map<std::string, std::string> values;
    Worth worth = Worth::kNothing;
    bool came_back = false;  // a request brought its cookie back
    std::size_t bytes = 0;   // kept by its owner (Set_Worth)
    std::map<std::string, Account>::iterator account;
    std::map<std::string, Group>::iterator group;
    std::list<const std::string*>::iterator place;  // in its class's list
  };
  using Sessions = std::map<std::string, Session>;
  static int Class_Of(const Session& session) {
    return session.came_back ? 1 + static_cast<int>(session.worth) : 0;
  }
  // Gives session `it` to `holder`, the most recently used of its class.
  void Link(Sessions::iterator it, const Holder& holder) REQUIRES(mutex_);
  // Adds to what session `it`'s holders hold (a negative change takes).
  void Change_Load(Sessions::iterator it, std::ptrdiff_t sessions,
                   std::ptrdiff_t bytes) REQUIRES(mutex_);
  // Makes session `it` the most recently used of its class, once it has
  // left the list of class `from` it was in.
  void Place_First(Sessions::iterator it, int from) REQUIRES(mutex_);
  bool Over(Bound bound) const REQUIRES(mutex_) {
    return bound == Bound::kCount ? sessions_.size() > max_sessions_
                                  : bytes_ > max_bytes_;
  }
  // The session to drop next past `bound`, never `keep`; end() when none.
  Sessions::iterator Next_To_Drop(const std::string& keep, Bound bound)
      REQUIRES(mutex_);
  // Drops sessions other than `keep` while the store is over `bound`,
  // appending their ids to `dropped`.
  void Evict(const std::string& keep, Bound bound,
             std::vector<std::string>& dropped) REQUIRES(mutex_);
  // Removes session `it` from the map and from its holders.
  void Erase(Sessions::iterator it) REQUIRES(mutex_);
  bool Alive(const Session& session,
             std::chrono::steady_clock::time_point now) const REQUIRES(mutex_);
  void Cleaner_Loop(std::stop_token stop) EXCLUDES(cleaner_mutex_, mutex_);
  // Calls `callback` for each id, outside the lock; a failure is logged.
  static void Tell(const Callback& callback,
                   const std::vector<std::string>& ids);

  mutable base::Mutex mutex_;
  Sessions sessions_ GUARDED_BY(mutex_);
  // The holders of the sessions, each while it holds one.
  std::map<std::string, Account> accounts_ GUARDED_BY(mutex_);
  Ranking<Account> ranking_ GUARDED_BY(mutex_);
  std::size_t max_sessions_ GUARDED_BY(mutex_) = kDefault_Max_Sessions;
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
  std::size_t max_bytes_ GUARDED_BY(mutex_) = SIZE_MAX;
  Callback callback_ GUARDED_BY(mutex_);
  std::chrono::milliseconds lifetime_ GUARDED_BY(mutex_) = kDefault_Lifetime;

  base::Mutex cleaner_mutex_ ACQUIRED_BEFORE(mutex_);
  // Signalled on a new interval and on a stop, both made under
  // cleaner_mutex_ so the cleaner cannot miss them.
  base::CondVar wake_;
  std::chrono::milliseconds interval_ GUARDED_BY(cleaner_mutex_) =
      kDefault_Cleanup_Interval;
  int cleaner_users_ GUARDED_BY(cleaner_mutex_) = 0;
  std::jthread cleaner_ GUARDED_BY(cleaner_mutex_);
};

// A short tag naming session `id` in log lines: 8 hexadecimal digits of a
// hash of it. An id is the cookie that opens the session, so logs never
// hold one; the tag tells the lines of one session apart and cannot be used
// as a cookie. Thread-safe (no state).
std::string Tag(std::string_view id);

// The store of the process, which servers with sessions use.
Store& Default_Store();

// Shorthands on Default_Store().
std::string Get(const std::string& id, const std::string& key);
void Set(const std::string& id, const std::string& key,
         const std::string& value);
std::vector<std::string> Set_Worth(const std::string& id, Worth worth,
                                   std::size_t bytes);
std::string Create(const Holder& holder = {});
bool Exists(const std::string& id);
bool Remove(const std::string& id);
std::string Renew(const std::string& id, const Holder& holder = {});
void Set_Callback(Callback callback);

}  // namespace web::session

#endif  // WEB_SESSION_H_
