#ifndef SERVER_MAIL_RATE_H_
#define SERVER_MAIL_RATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// The most bytes of messages (as sent, one a recipient) in any minute for
// one client address, and by the whole server.
inline constexpr std::uint64_t kMax_Bytes_Per_Address = 100ull << 20;
inline constexpr std::uint64_t kMax_Bytes_Per_Server = 500ull << 20;
inline constexpr std::chrono::seconds kMail_Window{60};

// The most addresses whose refusal is remembered, so that each is logged
// once a window: a flood from many addresses cannot grow the table, and
// past it refusals go unlogged.
inline constexpr std::size_t kMax_Refused_Addresses = 1024;

// Counts the messages and their bytes sent over the last kMail_Window and
// refuses a mailing that would pass any bound. A mailing under way holds
// what it may still send (a Reservation), which counts against the bounds
// like what was sent, and counts what it sends as it goes. Time comes from
// the clock given, so that tests can set it. Memory stays bounded: one
// entry per counted message or admitted mailing of the window (at most
// kMax_Messages_Per_Server of them, plus one for each refusal of the relay
// after it took a message's bytes), and at most kMax_Refused_Addresses
// refused addresses. Thread-safe.
class Mail_Rate_Limit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  class Reservation;

  struct Verdict {
    bool admitted = true;
    // Refused for the server's bound (else for the address's).
    bool server_bound = false;
    // Refused for the bytes (else for the count of messages).
    bool bytes_bound = false;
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

  // Admits `messages` messages of `bytes` bytes in all for `address`, and
  // counts them, when they fit within every bound; otherwise counts
  // nothing. When several bounds refuse, the verdict names the one with the
  // longest wait.
  Verdict Admit(const std::string& address, std::size_t messages,
                std::uint64_t bytes = 0);

  // The verdict Admit would give, counting nothing (a refusal is still
  // remembered for logging).
  Verdict Check(const std::string& address, std::size_t messages,
                std::uint64_t bytes = 0);

  // Holds `messages` messages of `bytes` bytes in all for `address` when
  // they fit within every bound (the verdict says), until they are counted
  // as sent (Reservation::Count) or the reservation goes. The reservation is
  // empty when refused. The limits must outlive it.
  Verdict Reserve(const std::string& address, std::size_t messages,
                  std::uint64_t bytes, Reservation& reservation);

  // Forgets every count, reservation and refusal and reads `clock` from now
  // on; reservations held then give back nothing when they go.
  void Reset(Clock clock);

  // What one mailing holds of the bounds while it runs. Thread-compatible.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();
    explicit operator bool() const { return limits_ != nullptr; }

    // Counts `messages` messages and `bytes` bytes as sent now, taken from
    // what is held (what passes it is counted too).
    void Count(std::size_t messages, std::uint64_t bytes);
    // The bytes still held.
    std::uint64_t Bytes_Left() const { return bytes_; }

   private:
    friend class Mail_Rate_Limit;
    void Give_Back();

    Mail_Rate_Limit* limits_ = nullptr;
    std::string address_;
    std::uint64_t messages_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t generation_ = 0;
  };

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Mailing {
    Time when;
    std::string address;
    std::uint64_t messages;
    std::uint64_t bytes;
  };
  struct Counts {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
  };

  void Expire(Time now) REQUIRES(mutex_);
  // The wait until `excess` of what `field` counts in the window's mailings
  // (of `address` only, unless it is null) has expired.
  std::chrono::seconds Wait_For(const std::string* address,
                                std::uint64_t Mailing::*field,
                                std::uint64_t excess, Time now) const
      REQUIRES(mutex_);
  bool First_Refusal(const std::string& address, Time now) REQUIRES(mutex_);
  Verdict Judge(const std::string& address, std::uint64_t messages,
                std::uint64_t bytes, Time now) REQUIRES(mutex_);
  void Add(Time now, const std::string& address, std::uint64_t messages,
           std::uint64_t bytes) REQUIRES(mutex_);
  // Gives back what reservation held of messages and bytes, and counts
  // what it sent now.
  void Release(const Reservation& reservation, std::uint64_t messages,
               std::uint64_t bytes, std::uint64_t sent_messages,
               std::uint64_t sent_bytes) EXCLUDES(mutex_);

  mutable base::Mutex mutex_;
  Clock clock_ GUARDED_BY(mutex_);
  // Admitted in the last window, oldest first.
  std::deque<Mailing> mailings_ GUARDED_BY(mutex_);
  Counts server_counts_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Counts> address_counts_ GUARDED_BY(mutex_);
  // Held by the mailings under way.
  Counts server_held_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Counts> address_held_ GUARDED_BY(mutex_);
  // Reset's count: a reservation of an earlier one gives back nothing.
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  // Logged refusals of the last window, oldest first, and their addresses.
  std::deque<std::pair<Time, std::string>> refusals_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> refused_ GUARDED_BY(mutex_);
};

// How long one mailing may take, from the moment it takes its place in the
// mail share to its answer (preparing its pictures, measuring and the
// exchanges with the mail server), whatever the mail server does; only the
// reply to a message's final "." is waited for past it (web::smtp::Send).
inline constexpr std::chrono::milliseconds kMail_Deadline{60'000};

// The longest wait for each reply of the mail server.
inline constexpr std::chrono::seconds kMail_Reply_Timeout{60};

// How many mailings may run at once on a server of `workers` request
// workers: a third of them, at least one, and never more than half of two
// or more. Worker counts below 1 count as 1.
std::size_t Mail_Share_Of(int workers);

// The mailings that run at once, held to a share of the server's workers so
// that the others stay free for pages whatever the mail server does, and
// the deadline of each. Until told, the share is that of three workers and
// the deadline kMail_Deadline. Thread-safe.
class Mail_Share {
 public:
  // One running mailing's place, given back when it goes; empty when the
  // share was taken. Thread-compatible.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept
        : share_(std::exchange(other.share_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    explicit operator bool() const { return share_ != nullptr; }

   private:
    friend class Mail_Share;
    explicit Slot(Mail_Share* share) : share_(share) {}
    Mail_Share* share_ = nullptr;
  };

  Mail_Share() = default;
  Mail_Share(const Mail_Share&) = delete;
  Mail_Share& operator=(const Mail_Share&) = delete;

  // The server's request workers; the share is Mail_Share_Of them. A host
  // tells it before it serves.
  void Set_Workers(int workers);
  std::size_t Share() const;

  // A place for one more mailing, or an empty slot when the share is taken.
  Slot Try_Take();

  void Set_Deadline(std::chrono::milliseconds deadline);
  std::chrono::milliseconds Deadline() const;

  // The longest wait for each reply of the mail server, kMail_Reply_Timeout
  // until told (tests shorten it); whole seconds, at least one.
  void Set_Reply_Timeout(std::chrono::seconds timeout);
  std::chrono::seconds Reply_Timeout() const;

 private:
  void Give_Back();

  mutable base::Mutex mutex_;
  std::size_t share_ GUARDED_BY(mutex_) = Mail_Share_Of(3);
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  std::chrono::milliseconds deadline_ GUARDED_BY(mutex_) = kMail_Deadline;
  std::chrono::seconds reply_timeout_ GUARDED_BY(mutex_) = kMail_Reply_Timeout;
};

}  // namespace vek::server::selectionhandler

#endif  // SERVER_MAIL_RATE_H_
