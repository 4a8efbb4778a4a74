#ifndef SERVER_MAIL_RATE_H_
#define SERVER_MAIL_RATE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vek::server::selectionhandler {

// The most messages (one a recipient) sent in any minute for one client
// address, and by the whole server. Behind a proxy every client has the
// proxy's address, and the first bound then holds for all of them together.
inline constexpr std::size_t kMax_Messages_Per_Address = 20;
inline constexpr std::size_t kMax_Messages_Per_Server = 200;
inline constexpr std::chrono::seconds kMail_Window{60};

// The most addresses whose refusal is remembered, so that each is logged
// once a window: a flood from many addresses cannot grow the table, and
// past it refusals go unlogged.
inline constexpr std::size_t kMax_Refused_Addresses = 1024;

// Counts the messages admitted over the last kMail_Window and refuses a
// mailing that would pass either bound. Time comes from the clock given,
// so that tests can set it. Memory stays bounded: one entry per admitted
// mailing of the window (at most kMax_Messages_Per_Server of them), and at
// most kMax_Refused_Addresses refused addresses. Thread-safe.
class Mail_Rate_Limit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Verdict {
    bool admitted = true;
    // Refused for the server's bound (else for the address's).
    bool server_bound = false;
    // When refused: the wait after which the same mailing would fit, in
    // whole seconds, at least 1.
    std::chrono::seconds retry_after{0};
    // When refused: the address's first refusal within a window, the one
    // to log.
    bool first_refusal = false;
  };

  explicit Mail_Rate_Limit(Clock clock = std::chrono::steady_clock::now);
  Mail_Rate_Limit(const Mail_Rate_Limit&) = delete;
  Mail_Rate_Limit& operator=(const Mail_Rate_Limit&) = delete;

  // Admits `messages` messages for `address`, and counts them, when they
  // fit within both bounds; otherwise counts nothing.
  Verdict Admit(const std::string& address, std::size_t messages);

  // Forgets every count and refusal and reads `clock` from now on.
  void Reset(Clock clock);

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Mailing {
    Time when;
    std::string address;
    std::size_t messages;
  };

  void Expire(Time now) REQUIRES(mutex_);
  // The wait until `excess` messages of the window (of `address` only,
  // unless it is null) have expired.
  std::chrono::seconds Wait_For(const std::string* address, std::size_t excess,
                                Time now) const REQUIRES(mutex_);
  bool First_Refusal(const std::string& address, Time now) REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  Clock clock_ GUARDED_BY(mutex_);
  // Admitted in the last window, oldest first.
  std::deque<Mailing> mailings_ GUARDED_BY(mutex_);
  std::size_t server_messages_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, std::size_t> address_messages_
      GUARDED_BY(mutex_);
  // Logged refusals of the last window, oldest first, and their addresses.
  std::deque<std::pair<Time, std::string>> refusals_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> refused_ GUARDED_BY(mutex_);
};

}  // namespace vek::server::selectionhandler

#endif  // SERVER_MAIL_RATE_H_
