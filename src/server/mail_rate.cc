#include "server/mail_rate.h"

#include <algorithm>

namespace vek::server::selectionhandler {

Mail_Rate_Limit::Mail_Rate_Limit(Clock clock) : clock_(std::move(clock)) {}

void Mail_Rate_Limit::Reset(Clock clock) {
  base::MutexLock lock(mutex_);
  clock_ = std::move(clock);
  mailings_.clear();
  server_messages_ = 0;
  address_messages_.clear();
  refusals_.clear();
  refused_.clear();
}

void Mail_Rate_Limit::Expire(Time now) {
  while (!mailings_.empty() && mailings_.front().when + kMail_Window <= now) {
    const Mailing& oldest = mailings_.front();
    server_messages_ -= oldest.messages;
    auto count = address_messages_.find(oldest.address);
    count->second -= oldest.messages;
    if (count->second == 0) address_messages_.erase(count);
    mailings_.pop_front();
  }
  while (!refusals_.empty() && refusals_.front().first + kMail_Window <= now) {
    refused_.erase(refusals_.front().second);
    refusals_.pop_front();
  }
}

std::chrono::seconds Mail_Rate_Limit::Wait_For(const std::string* address,
                                               std::size_t excess,
                                               Time now) const {
  std::size_t freed = 0;
  for (const Mailing& mailing : mailings_) {
    if (address != nullptr && mailing.address != *address) continue;
    freed += mailing.messages;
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
                                                std::size_t messages) {
  base::MutexLock lock(mutex_);
  const Time now = clock_();
  Expire(now);
  auto count = address_messages_.find(address);
  const std::size_t sent = count == address_messages_.end() ? 0 : count->second;
  Verdict verdict;
  if (sent + messages > kMax_Messages_Per_Address) {
    verdict.admitted = false;
    verdict.retry_after =
        Wait_For(&address, sent + messages - kMax_Messages_Per_Address, now);
  }
  if (server_messages_ + messages > kMax_Messages_Per_Server) {
    const std::chrono::seconds wait = Wait_For(
        nullptr, server_messages_ + messages - kMax_Messages_Per_Server, now);
    if (verdict.admitted || wait > verdict.retry_after) {
      verdict.server_bound = true;
      verdict.retry_after = wait;
    }
    verdict.admitted = false;
  }
  if (!verdict.admitted) {
    verdict.first_refusal = First_Refusal(address, now);
    return verdict;
  }
  if (messages == 0) return verdict;
  mailings_.push_back(Mailing{now, address, messages});
  server_messages_ += messages;
  address_messages_[address] += messages;
  return verdict;
}

}  // namespace vek::server::selectionhandler
