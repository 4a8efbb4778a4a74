/*
 * Counts the mail sent over a sliding window of kMail_Window, per client address and for the whole
 * server, and caps how many mailings run at once. Admit, Check and Reserve each lock mutex_ and go
 * through Judge, which first expires old mailings and refusals and then tests four bounds against
 * what was sent plus what reservations hold. Sent amounts enter mailings_ and the count maps
 * through Add. Held amounts live only in the held maps until a Reservation's Count or destruction
 * calls Release. Mail_Share hands out Slots that lower running_ when they go.
 */
#include "server/mail_rate.h"

#include <algorithm>
#include <utility>

namespace vek::server::selectionhandler {

Mail_Rate_Limit::Mail_Rate_Limit(Clock clock) : clock_(std::move(clock)) {}

// Bumping generation_ makes every Reservation taken before this call a no-op in Release, so it can
// neither give back nor count against the fresh, empty tables.
void Mail_Rate_Limit::Reset(Clock clock) {
  base::MutexLock lock(mutex_);
  clock_ = std::move(clock);
  mailings_.clear();
  server_counts_ = Counts{};
  address_counts_.clear();
  server_held_ = Counts{};
  address_held_.clear();
  ++generation_;
  refusals_.clear();
  refused_.clear();
}

void Mail_Rate_Limit::Expire(Time now) {
  // A mailing leaves exactly kMail_Window after it was added, e.g. one added at t=10s goes at the
  // first call with now >= 70s. Each departure subtracts from the server and address totals.
  while (!mailings_.empty() && mailings_.front().when + kMail_Window <= now) {
    const Mailing& oldest = mailings_.front();
    server_counts_.messages -= oldest.messages;
    server_counts_.bytes -= oldest.bytes;
    auto count = address_counts_.find(oldest.address);
    count->second.messages -= oldest.messages;
    count->second.bytes -= oldest.bytes;
    // An address is dropped once both of its counts reach zero, so the map only holds addresses
    // with mail in the window.
    if (count->second.messages == 0 && count->second.bytes == 0) {
      address_counts_.erase(count);
    }
    mailings_.pop_front();
  }
  // Expiring a refusal frees its address for logging again and frees a place in the bounded
  // refused_ table.
  while (!refusals_.empty() && refusals_.front().first + kMail_Window <= now) {
    refused_.erase(refusals_.front().second);
    refusals_.pop_front();
  }
}

std::chrono::seconds Mail_Rate_Limit::Wait_For(const std::string* address,
                                               std::uint64_t Mailing::*field,
                                               std::uint64_t excess,
                                               Time now) const {
  std::uint64_t freed = 0;
  // Walks the window oldest first, adding up the chosen field until it covers the excess. For
  // example, with 18 messages already counted for an address, 5 more and a limit of 20, the excess
  // is 3. If that address's mailings are 2 messages at now-50s and then 4 at now-30s, the sum
  // reaches 6 at the second one, so the wait is 30s.
  for (const Mailing& mailing : mailings_) {
    if (address != nullptr && mailing.address != *address) continue;
    freed += mailing.*field;
    if (freed >= excess) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(
          mailing.when + kMail_Window - now);
      // The wait is rounded up to whole seconds and never below 1, so a caller always has a
      // positive retry time.
      return std::max(wait, std::chrono::seconds(1));
    }
  }
  // More than a bound at once never fits: wait a whole window.
  return kMail_Window;
}

bool Mail_Rate_Limit::First_Refusal(const std::string& address, Time now) {
  // Returns false both for an address already logged in this window and once the table is full, so
  // the caller logs nothing in either case.
  if (refused_.count(address) != 0 ||
      refused_.size() >= kMax_Refused_Addresses) {
    return false;
  }
  refused_.insert(address);
  refusals_.emplace_back(now, address);
  return true;
}

Mail_Rate_Limit::Verdict Mail_Rate_Limit::Judge(const std::string& address,
                                                std::uint64_t messages,
                                                std::uint64_t bytes, Time now) {
  Expire(now);
  auto count = address_counts_.find(address);
  const Counts sent = count == address_counts_.end() ? Counts{} : count->second;
  auto held = address_held_.find(address);
  const Counts holds = held == address_held_.end() ? Counts{} : held->second;
  Verdict verdict;
  // Each bound that refuses; the verdict keeps the longest wait. A table
  // rather than a lambda, so that the lock checker sees mutex_ held. What
  // mailings under way hold counts as sent.
  struct Bound {
    const std::string* whose;
    std::uint64_t Mailing::*field;
    std::uint64_t already;
    std::uint64_t more;
    std::uint64_t limit;
  };
  // Address bounds look only at this address's sent and held counts. Server bounds (whose is null)
  // use the totals.
  const Bound bounds[] = {
      {&address, &Mailing::messages, sent.messages + holds.messages, messages,
       kMax_Messages_Per_Address},
      {&address, &Mailing::bytes, sent.bytes + holds.bytes, bytes,
       kMax_Bytes_Per_Address},
      {nullptr, &Mailing::messages,
       server_counts_.messages + server_held_.messages, messages,
       kMax_Messages_Per_Server},
      {nullptr, &Mailing::bytes, server_counts_.bytes + server_held_.bytes,
       bytes, kMax_Bytes_Per_Server},
  };
  for (const Bound& bound : bounds) {
    if (bound.already + bound.more <= bound.limit) continue;
    const std::chrono::seconds wait =
        Wait_For(bound.whose, bound.field,
                 bound.already + bound.more - bound.limit, now);
    // verdict starts admitted, so the first refusing bound always sets the reason. A later one
    // replaces it only with a strictly longer wait, so on a tie the earlier entry of the table
    // wins.
    if (verdict.admitted || wait > verdict.retry_after) {
      verdict.server_bound = bound.whose == nullptr;
      verdict.bytes_bound = bound.field == &Mailing::bytes;
      verdict.retry_after = wait;
    }
    verdict.admitted = false;
  }
  if (!verdict.admitted) verdict.first_refusal = First_Refusal(address, now);
  return verdict;
}

void Mail_Rate_Limit::Add(Time now, const std::string& address,
                          std::uint64_t messages, std::uint64_t bytes) {
  // Keeps empty entries out of mailings_, so the window's length stays bounded by what was
  // actually sent.
  if (messages == 0 && bytes == 0) return;
  mailings_.push_back(Mailing{now, address, messages, bytes});
  server_counts_.messages += messages;
  server_counts_.bytes += bytes;
  Counts& counts = address_counts_[address];
  counts.messages += messages;
  counts.bytes += bytes;
}

Mail_Rate_Limit::Verdict Mail_Rate_Limit::Admit(const std::string& address,
                                                std::size_t messages,
                                                std::uint64_t bytes) {
  base::MutexLock lock(mutex_);
  const Time now = clock_();
  const Verdict verdict = Judge(address, messages, bytes, now);
  // A call with zero messages only checks the bounds and records nothing.
  if (verdict.admitted && messages != 0) Add(now, address, messages, bytes);
  return verdict;
}

Mail_Rate_Limit::Verdict Mail_Rate_Limit::Check(const std::string& address,
                                                std::size_t messages,
                                                std::uint64_t bytes) {
  base::MutexLock lock(mutex_);
  return Judge(address, messages, bytes, clock_());
}

Mail_Rate_Limit::Verdict Mail_Rate_Limit::Reserve(const std::string& address,
                                                  std::size_t messages,
                                                  std::uint64_t bytes,
                                                  Reservation& reservation) {
  // Any hold the reservation already had is given back here, before mutex_ is taken, since that
  // goes through Release, which takes mutex_ itself.
  reservation = Reservation();
  base::MutexLock lock(mutex_);
  const Verdict verdict = Judge(address, messages, bytes, clock_());
  if (!verdict.admitted) return verdict;
  server_held_.messages += messages;
  server_held_.bytes += bytes;
  Counts& held = address_held_[address];
  held.messages += messages;
  held.bytes += bytes;
  reservation.limits_ = this;
  reservation.address_ = address;
  reservation.messages_ = messages;
  reservation.bytes_ = bytes;
  reservation.generation_ = generation_;
  return verdict;
}

void Mail_Rate_Limit::Release(const Reservation& reservation,
                              std::uint64_t messages, std::uint64_t bytes,
                              std::uint64_t sent_messages,
                              std::uint64_t sent_bytes) {
  base::MutexLock lock(mutex_);
  // A reservation from before a Reset neither gives back nor counts anything, since the tables it
  // held from are gone.
  if (reservation.generation_ != generation_) return;
  // What was sent is counted even when nothing is given back, so sending past the hold still
  // reaches the window.
  Add(clock_(), reservation.address_, sent_messages, sent_bytes);
  if (messages == 0 && bytes == 0) return;
  server_held_.messages -= messages;
  server_held_.bytes -= bytes;
  auto held = address_held_.find(reservation.address_);
  // An address absent from address_held_ skips the per-address step, leaving only the server
  // totals lowered.
  if (held == address_held_.end()) return;
  held->second.messages -= messages;
  held->second.bytes -= bytes;
  if (held->second.messages == 0 && held->second.bytes == 0) {
    address_held_.erase(held);
  }
}

// other is left with a null limits_, so its destructor gives nothing back and the hold is returned
// exactly once.
Mail_Rate_Limit::Reservation::Reservation(Reservation&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)),
      address_(std::move(other.address_)),
      messages_(other.messages_),
      bytes_(other.bytes_),
      generation_(other.generation_) {}

Mail_Rate_Limit::Reservation& Mail_Rate_Limit::Reservation::operator=(
    Reservation&& other) noexcept {
  if (this != &other) {
    // Whatever this reservation still held is returned before it takes over other's hold.
    Give_Back();
    limits_ = std::exchange(other.limits_, nullptr);
    address_ = std::move(other.address_);
    messages_ = other.messages_;
    bytes_ = other.bytes_;
    generation_ = other.generation_;
  }
  return *this;
}

Mail_Rate_Limit::Reservation::~Reservation() { Give_Back(); }

void Mail_Rate_Limit::Reservation::Give_Back() {
  if (limits_ == nullptr) return;
  // Passing zero sent counts returns the hold without counting anything as sent.
  limits_->Release(*this, messages_, bytes_, 0, 0);
  limits_ = nullptr;
  messages_ = 0;
  bytes_ = 0;
}

void Mail_Rate_Limit::Reservation::Count(std::size_t messages,
                                         std::uint64_t bytes) {
  if (limits_ == nullptr) return;
  // Only what is still held is taken back, but everything sent is counted. For example, with 5
  // messages held, Count(7, b) gives back 5 and counts 7, leaving messages_ at 0.
  const std::uint64_t held_messages =
      std::min<std::uint64_t>(messages, messages_);
  const std::uint64_t held_bytes = std::min(bytes, bytes_);
  limits_->Release(*this, held_messages, held_bytes, messages, bytes);
  messages_ -= held_messages;
  bytes_ -= held_bytes;
}

std::size_t Mail_Share_Of(int workers) {
  const std::size_t count = workers < 1 ? 1 : static_cast<std::size_t>(workers);
  // count / 3 is never above count / 2, so the result is a third, at least 1. With 7 workers that
  // gives 2; with 2 workers it gives 0, raised to 1.
  return std::max<std::size_t>(1, std::min(count / 3, count / 2));
}

Mail_Share::Slot& Mail_Share::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // This slot's place is given back before it takes over other's, so running_ stays equal to the
    // live, non-empty slots.
    if (share_ != nullptr) share_->Give_Back();
    share_ = std::exchange(other.share_, nullptr);
  }
  return *this;
}

Mail_Share::Slot::~Slot() {
  if (share_ != nullptr) share_->Give_Back();
}

void Mail_Share::Set_Workers(int workers) {
  base::MutexLock lock(mutex_);
  share_ = Mail_Share_Of(workers);
}

std::size_t Mail_Share::Share() const {
  base::MutexLock lock(mutex_);
  return share_;
}

Mail_Share::Slot Mail_Share::Try_Take() {
  base::MutexLock lock(mutex_);
  // If Set_Workers has lowered share_ below running_, every take is refused until enough slots are
  // given back.
  if (running_ >= share_) return Slot();
  ++running_;
  return Slot(this);
}

void Mail_Share::Give_Back() {
  base::MutexLock lock(mutex_);
  --running_;
}

void Mail_Share::Set_Deadline(std::chrono::milliseconds deadline) {
  base::MutexLock lock(mutex_);
  deadline_ = deadline;
}

std::chrono::milliseconds Mail_Share::Deadline() const {
  base::MutexLock lock(mutex_);
  return deadline_;
}

void Mail_Share::Set_Reply_Timeout(std::chrono::seconds timeout) {
  base::MutexLock lock(mutex_);
  // A timeout of zero or less becomes 1 second.
  reply_timeout_ = std::max(timeout, std::chrono::seconds(1));
}

std::chrono::seconds Mail_Share::Reply_Timeout() const {
  base::MutexLock lock(mutex_);
  return reply_timeout_;
}

}  // namespace vek::server::selectionhandler
