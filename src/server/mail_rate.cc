#include "server/mail_rate.h"

#include <algorithm>

namespace vek::server::selectionhandler {

Mail_Rate_Limit::Mail_Rate_Limit(Clock clock) : clock_(std::move(clock)) {}

void Mail_Rate_Limit::Reset(Clock clock) {
  base::MutexLock lock(mutex_);
  clock_ = std::move(clock);
  mailings_.clear();
  server_counts_ = Counts{};
  address_counts_.clear();
  refusals_.clear();
  refused_.clear();
}

void Mail_Rate_Limit::Expire(Time now) {
  while (!mailings_.empty() && mailings_.front().when + kMail_Window <= now) {
    const Mailing& oldest = mailings_.front();
    server_counts_.messages -= oldest.messages;
    server_counts_.bytes -= oldest.bytes;
    auto count = address_counts_.find(oldest.address);
    count->second.messages -= oldest.messages;
    count->second.bytes -= oldest.bytes;
    if (count->second.messages == 0) address_counts_.erase(count);
    mailings_.pop_front();
  }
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
  for (const Mailing& mailing : mailings_) {
    if (address != nullptr && mailing.address != *address) continue;
    freed += mailing.*field;
    if (freed >= excess) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(
          mailing.when + kMail_Window - now);
      return std::max(wait, std::chrono::seconds(1));
    }
  }
  // More than a bound at once never fits: wait a whole window.
  return kMail_Window;
}

bool Mail_Rate_Limit::First_Refusal(const std::string& address, Time now) {
  if (refused_.count(address) != 0 ||
      refused_.size() >= kMax_Refused_Addresses) {
    return false;
  }
  refused_.insert(address);
  refusals_.emplace_back(now, address);
  return true;
}

Mail_Rate_Limit::Verdict Mail_Rate_Limit::Admit(const std::string& address,
                                                std::size_t messages,
                                                std::uint64_t bytes) {
  base::MutexLock lock(mutex_);
  const Time now = clock_();
  Expire(now);
  auto count = address_counts_.find(address);
  const Counts sent = count == address_counts_.end() ? Counts{} : count->second;
  Verdict verdict;
  // Each bound that refuses; the verdict keeps the longest wait. A table
  // rather than a lambda, so that the lock checker sees mutex_ held.
  struct Bound {
    const std::string* whose;
    std::uint64_t Mailing::*field;
    std::uint64_t already;
    std::uint64_t more;
    std::uint64_t limit;
  };
  const Bound bounds[] = {
      {&address, &Mailing::messages, sent.messages, messages,
       kMax_Messages_Per_Address},
      {&address, &Mailing::bytes, sent.bytes, bytes, kMax_Bytes_Per_Address},
      {nullptr, &Mailing::messages, server_counts_.messages, messages,
       kMax_Messages_Per_Server},
      {nullptr, &Mailing::bytes, server_counts_.bytes, bytes,
       kMax_Bytes_Per_Server},
  };
  for (const Bound& bound : bounds) {
    if (bound.already + bound.more <= bound.limit) continue;
    const std::chrono::seconds wait =
        Wait_For(bound.whose, bound.field,
                 bound.already + bound.more - bound.limit, now);
    if (verdict.admitted || wait > verdict.retry_after) {
      verdict.server_bound = bound.whose == nullptr;
      verdict.bytes_bound = bound.field == &Mailing::bytes;
      verdict.retry_after = wait;
    }
    verdict.admitted = false;
  }
  if (!verdict.admitted) {
    verdict.first_refusal = First_Refusal(address, now);
    return verdict;
  }
  if (messages == 0) return verdict;
  mailings_.push_back(Mailing{now, address, messages, bytes});
  server_counts_.messages += messages;
  server_counts_.bytes += bytes;
  Counts& counts = address_counts_[address];
  counts.messages += messages;
  counts.bytes += bytes;
  return verdict;
}

std::size_t Mail_Share_Of(int workers) {
  const std::size_t count = workers < 1 ? 1 : static_cast<std::size_t>(workers);
  return std::max<std::size_t>(1, std::min(count / 3, count / 2));
}

Mail_Share::Slot& Mail_Share::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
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

}  // namespace vek::server::selectionhandler
