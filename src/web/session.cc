/*
 * Keeps every session in one map by id and files each one under its account, its client-address
 * group and, inside the group, a most-recent-first list of its eviction class, so eviction can
 * walk from the heaviest holder down to its cheapest, stalest session. Every change to what a
 * session holds goes through Change_Load, which pulls the account and group out of their rankings,
 * updates their loads, then puts them back or erases them when empty. Open and Set_Worth change
 * the store under mutex_ and then Evict until it is back within its bound. Callbacks run after the
 * lock is released, through Tell. A reference-counted cleaner thread runs Clean each interval.
 */
#include "web/session.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "web/digest.h"

namespace web::session {

Store::~Store() {
  // The thread is moved out under the lock but joined when `cleaner` is destroyed, after the lock
  // is released, because Cleaner_Loop needs cleaner_mutex_ to finish.
  std::jthread cleaner;
  {
    base::MutexLock lock(cleaner_mutex_);
    cleaner = std::move(cleaner_);
    if (cleaner.joinable()) {
      cleaner.request_stop();
      wake_.SignalAll();
    }
  }
}

bool Store::Alive(const Session& session,
                  std::chrono::steady_clock::time_point now) const {
  // Strict comparison: with the default 600000 ms, a session last used exactly 600000 ms ago is
  // already dead.
  return now - session.last_used < lifetime_;
}

std::string Store::Create(const Holder& holder) {
  return Open(nullptr, holder);
}

std::string Store::Renew(const std::string& id, const Holder& holder) {
  return Open(&id, holder);
}

void Store::Link(Sessions::iterator it, const Holder& holder) {
  Session& session = it->second;
  // Map iterators survive other inserts and erases, so the session can keep them until Erase.
  session.account = accounts_.try_emplace(holder.account).first;
  session.group =
      session.account->second.groups.try_emplace(holder.address).first;
  auto& members = session.group->second.classes[Class_Of(session)];
  // The key's address is stable while its map node lives, so the list holds pointers, not copies.
  members.push_front(&it->first);
  session.place = members.begin();
  Change_Load(it, 1, static_cast<std::ptrdiff_t>(session.bytes));
}

void Store::Change_Load(Sessions::iterator it, std::ptrdiff_t sessions,
                        std::ptrdiff_t bytes) {
  const auto account = it->second.account;
  const auto group = it->second.group;
  // Ranked by what they hold: taken out while it changes.
  ranking_.Remove(&account->second);
  account->second.ranking.Remove(&group->second);
  for (Load* load : {&account->second.load, &group->second.load}) {
    // A negative change wraps through size_t and subtracts: a load of 100 bytes with a change of
    // -40 becomes 60.
    load->sessions += static_cast<std::size_t>(sessions);
    load->bytes += static_cast<std::size_t>(bytes);
  }
  bytes_ += static_cast<std::size_t>(bytes);
  // An emptied holder is erased and not re-added, so no ranking keeps a pointer to it.
  if (group->second.load.sessions == 0) {
    account->second.groups.erase(group);
  } else {
    account->second.ranking.Add(&group->second);
  }
  if (account->second.load.sessions == 0) {
    accounts_.erase(account);
  } else {
    ranking_.Add(&account->second);
  }
}

void Store::Erase(Sessions::iterator it) {
  // The list entry goes first, since Change_Load may erase the group that owns the list, and
  // sessions_.erase frees the key the entry points to.
  it->second.group->second.classes[Class_Of(it->second)].erase(
      it->second.place);
  Change_Load(it, -1, -static_cast<std::ptrdiff_t>(it->second.bytes));
  sessions_.erase(it);
}

void Store::Place_First(Sessions::iterator it, int from) {
  auto& classes = it->second.group->second.classes;
  auto& to = classes[Class_Of(it->second)];
  // splice moves the node itself, so `place` stays valid. Callers must read `from` before changing
  // came_back or worth.
  to.splice(to.begin(), classes[from], it->second.place);
}

Store::Sessions::iterator Store::Next_To_Drop(const std::string& keep,
                                              Bound bound) {
  const std::string* found = nullptr;
  // `keep` was just made or used: it is the most recently used of its
  // class, so at most the one member of a class, group or account is
  // passed over for it.
  ranking_.Heaviest_First(bound, [&](const Account& account) {
    return account.ranking.Heaviest_First(bound, [&](const Group& group) {
      // Classes run from 0 (cookie never returned) up by Worth. Reading each list from the back
      // gives its least recently used member first.
      for (const auto& members : group.classes) {
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          if (**it == keep) continue;
          found = *it;
          return true;
        }
      }
      // A group left with only `keep` yields nothing, and the rankings move on to the next group
      // and account.
      return false;
    });
  });
  return found == nullptr ? sessions_.end() : sessions_.find(*found);
}

void Store::Evict(const std::string& keep, Bound bound,
                  std::vector<std::string>& dropped) {
  // If only `keep` is left while still over the bound, Next_To_Drop returns end() and eviction
  // stops.
  while (Over(bound)) {
    const auto it = Next_To_Drop(keep, bound);
    if (it == sessions_.end()) return;
    dropped.push_back(it->first);
    Erase(it);
  }
}

std::string Store::Open(const std::string* old_id, const Holder& holder) {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::string> dropped;
  Callback callback;
  std::string id;
  // On an id collision, `continue` releases the lock and draws again.
  while (true) {
    id = digest::Random_Hex(16);
    base::MutexLock lock(mutex_);
    auto [it, inserted] = sessions_.try_emplace(id);
    if (!inserted) continue;
    it->second.last_used = now;
    // Its cookie has not come back yet, even when it takes over the values
    // of a session whose cookie had.
    Link(it, holder);
    if (old_id != nullptr) {
      auto old = sessions_.find(*old_id);
      if (old != sessions_.end()) {
        // An expired old session still ends and is reported, but its values are not carried over.
        if (Alive(old->second, now)) {
          it->second.values = std::move(old->second.values);
        }
        Erase(old);
        dropped.push_back(*old_id);
      }
    }
    Evict(id, Bound::kCount, dropped);
    // The callback is copied under the lock so Tell can run without mutex_.
    callback = callback_;
    break;
  }
  Tell(callback, dropped);
  return id;
}

bool Store::Touch(const std::string& id) {
  auto now = std::chrono::steady_clock::now();
  base::MutexLock lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !Alive(it->second, now)) return false;
  it->second.last_used = now;
  // Read before came_back changes the class: a kNothing session moves from class 0 to class 1.
  const int from = Class_Of(it->second);
  it->second.came_back = true;
  Place_First(it, from);
  return true;
}

bool Store::Exists(const std::string& id) const {
  auto now = std::chrono::steady_clock::now();
  base::MutexLock lock(mutex_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && Alive(it->second, now);
}

bool Store::Remove(const std::string& id) {
  base::MutexLock lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  Erase(it);
  return true;
}

std::string Store::Get(const std::string& id, const std::string& key) const {
  base::MutexLock lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::string();
  auto value = it->second.values.find(key);
  return value == it->second.values.end() ? std::string() : value->second;
}

void Store::Set(const std::string& id, const std::string& key,
                const std::string& value) {
  base::MutexLock lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second.values[key] = value;
}

std::vector<std::string> Store::Set_Worth(const std::string& id, Worth worth,
                                          std::size_t bytes) {
  std::vector<std::string> dropped;
  base::MutexLock lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return dropped;
  // Its owner tells it while serving one of its requests, just after the
  // Touch: the session is the most recently used of its class.
  const int from = Class_Of(it->second);
  it->second.worth = worth;
  Place_First(it, from);
  // Only the difference is applied: going from 300 to 100 bytes changes each load by -200.
  Change_Load(it, 0,
              static_cast<std::ptrdiff_t>(bytes) -
                  static_cast<std::ptrdiff_t>(it->second.bytes));
  it->second.bytes = bytes;
  // Evicted ids are handed back to the caller, not passed to the callback.
  Evict(id, Bound::kBytes, dropped);
  return dropped;
}

void Store::Set_Callback(Callback callback) {
  base::MutexLock lock(mutex_);
  callback_ = std::move(callback);
}

void Store::Set_Lifetime(std::chrono::milliseconds lifetime) {
  base::MutexLock lock(mutex_);
  lifetime_ = lifetime;
}

void Store::Set_Max_Sessions(std::size_t max_sessions) {
  base::MutexLock lock(mutex_);
  // A zero would leave room for no session, so it is raised to 1.
  max_sessions_ = max_sessions < 1 ? 1 : max_sessions;
}

void Store::Set_Max_Bytes(std::size_t max_bytes) {
  base::MutexLock lock(mutex_);
  max_bytes_ = max_bytes;
}

std::size_t Store::Size() const {
  base::MutexLock lock(mutex_);
  return sessions_.size();
}

void Store::Clean() {
  std::vector<std::string> expired;
  Callback callback;
  {
    auto now = std::chrono::steady_clock::now();
    base::MutexLock lock(mutex_);
    // Erase(it++) moves the loop iterator on before its node is freed.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (Alive(it->second, now)) {
        ++it;
      } else {
        expired.push_back(it->first);
        Erase(it++);
      }
    }
    callback = callback_;
  }
  Tell(callback, expired);
}

void Store::Tell(const Callback& callback,
                 const std::vector<std::string>& ids) {
  if (!callback) return;
  for (const std::string& id : ids) {
    // The cleaner and the request that opened a session must outlive a
    // failing callback.
    try {
      callback(id);
    } catch (...) {
      vek::log::error::Log("web-session",
                           base::Error_Text(std::current_exception()));
    }
  }
}

void Store::Start_Cleaner(std::chrono::milliseconds interval) {
  base::MutexLock lock(cleaner_mutex_);
  interval_ = interval;
  // Only the first start creates the thread. The interval is read at the start of each round.
  if (cleaner_users_++ == 0) {
    cleaner_ =
        std::jthread([this](std::stop_token stop) { Cleaner_Loop(stop); });
  }
  wake_.SignalAll();
}

void Store::Stop_Cleaner() {
  std::jthread cleaner;
  {
    base::MutexLock lock(cleaner_mutex_);
    // Extra stops are ignored. Only the last stop ends the thread, which is joined after the lock
    // is released.
    if (cleaner_users_ == 0 || --cleaner_users_ != 0) return;
    cleaner = std::move(cleaner_);
    cleaner.request_stop();
    wake_.SignalAll();
  }
}

void Store::Cleaner_Loop(std::stop_token stop) {
  cleaner_mutex_.Lock();
  while (!stop.stop_requested()) {
    const auto deadline = std::chrono::steady_clock::now() + interval_;
    // A stop is requested under cleaner_mutex_, so it is seen here or wakes
    // the wait.
    while (!stop.stop_requested() &&
           std::chrono::steady_clock::now() < deadline) {
      // Loops because a wakeup may come before the deadline without a stop.
      wake_.WaitUntil(cleaner_mutex_, deadline);
    }
    if (stop.stop_requested()) break;
    // Released during Clean, so Start_Cleaner and Stop_Cleaner are not held up by a long sweep.
    cleaner_mutex_.Unlock();
    Clean();
    cleaner_mutex_.Lock();
  }
  cleaner_mutex_.Unlock();
}

std::string Tag(std::string_view id) {
  // FNV-1a: 32 bits of a 128-bit random id say nothing usable about it.
  std::uint32_t hash = 2166136261u;
  for (unsigned char byte : id) {
    hash ^= byte;
    hash *= 16777619u;
  }
  char text[9];
  // %08x pads to 8 digits plus the terminator: a hash of 0xabc prints as "00000abc".
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(hash));
  return text;
}

Store& Default_Store() {
  // Built on first use and destroyed at exit, when its destructor stops the cleaner.
  static Store store;
  return store;
}

std::string Get(const std::string& id, const std::string& key) {
  return Default_Store().Get(id, key);
}

void Set(const std::string& id, const std::string& key,
         const std::string& value) {
  Default_Store().Set(id, key, value);
}

bool Exists(const std::string& id) { return Default_Store().Exists(id); }

bool Remove(const std::string& id) { return Default_Store().Remove(id); }

std::string Renew(const std::string& id, const Holder& holder) {
  return Default_Store().Renew(id, holder);
}

std::vector<std::string> Set_Worth(const std::string& id, Worth worth,
                                   std::size_t bytes) {
  return Default_Store().Set_Worth(id, worth, bytes);
}

std::string Create(const Holder& holder) {
  return Default_Store().Create(holder);
}

void Set_Callback(Callback callback) {
  Default_Store().Set_Callback(std::move(callback));
}

}  // namespace web::session
