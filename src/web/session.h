// Web sessions: an id carried in the cookie "AWS=", a small store of
// key/value texts per id, expiry after a lifetime without requests, and a
// deletion callback told of every expired id.
#ifndef WEB_SESSION_H_
#define WEB_SESSION_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace web::session {

// Told the id of each session the cleaner removed; runs on the cleaner's
// thread, never under the store's lock.
using Callback = std::function<void(const std::string& id)>;

inline constexpr std::chrono::milliseconds kDefault_Lifetime{600'000};
inline constexpr std::chrono::milliseconds kDefault_Cleanup_Interval{60'000};
// Most sessions a store holds at once.
inline constexpr std::size_t kDefault_Max_Sessions = 100'000;

// The sessions of the process. Ids are 32 hexadecimal digits from the
// cryptographic random source, so they cannot be guessed. A session lives
// until `lifetime` has passed since its last request; the cleaner thread
// then removes it and calls the callback, and its id is never served again.
// A store holds at most a bounded number of sessions: a Create past it
// drops the least recently used ones (created or touched longest ago) and
// tells the callback of each, on the creating thread.
// Owns its cleaner thread, which runs while at least one server with
// sessions is started (Start_Cleaner / Stop_Cleaner). Thread-safe.
class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new session; returns its id. May drop the least recently used
  // sessions (see above).
  std::string Create();
  // Whether `id` names a live session; when it does its lifetime starts
  // again.
  bool Touch(const std::string& id);
  bool Exists(const std::string& id) const;

  // The text under `key`, "" when unset or when the session does not exist.
  std::string Get(const std::string& id, const std::string& key) const;
  // Sets the text under `key`; ignored for a session that does not exist,
  // so an expired id is never brought back.
  void Set(const std::string& id, const std::string& key,
           const std::string& value);

  void Set_Callback(Callback callback);
  void Set_Lifetime(std::chrono::milliseconds lifetime);
  // The most sessions held at once (at least 1; kDefault_Max_Sessions
  // until set). Takes effect with the next Create.
  void Set_Max_Sessions(std::size_t max_sessions);
  std::size_t Size() const;

  // Removes the expired sessions now and calls the callback for each.
  void Clean();

  // The cleaner thread runs Clean every `interval` while the count of
  // starts exceeds that of stops.
  void Start_Cleaner(std::chrono::milliseconds interval);
  void Stop_Cleaner();

 private:
  struct Session {
    std::chrono::steady_clock::time_point last_used;
    std::map<std::string, std::string> values;
    std::list<std::string>::iterator place;  // in recency_
  };
  bool Alive(const Session& session,
             std::chrono::steady_clock::time_point now) const;
  void Cleaner_Loop(std::stop_token stop);
  // Calls `callback` for each id, outside the lock; a failure is logged.
  static void Tell(const Callback& callback,
                   const std::vector<std::string>& ids);

  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::list<std::string> recency_;  // ids, most recently used first
  std::size_t max_sessions_ = kDefault_Max_Sessions;
  Callback callback_;
  std::chrono::milliseconds lifetime_ = kDefault_Lifetime;

  std::mutex cleaner_mutex_;  // guards the fields below; taken before mutex_
  std::condition_variable_any wake_;
  std::chrono::milliseconds interval_ = kDefault_Cleanup_Interval;
  int cleaner_users_ = 0;
  std::jthread cleaner_;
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
bool Exists(const std::string& id);
void Set_Callback(Callback callback);

}  // namespace web::session

#endif  // WEB_SESSION_H_
