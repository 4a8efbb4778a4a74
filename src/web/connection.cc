#include "web/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace web {

namespace {

// Bytes taken from the socket at once: a request head fits.
constexpr std::size_t kRead_Buffer = 16 * 1024;

std::string Peer_Address(int sock) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  sockaddr* generic = reinterpret_cast<sockaddr*>(&address);
  if (::getpeername(sock, generic, &length) != 0) return std::string();
  std::array<char, NI_MAXHOST> text{};
  if (::getnameinfo(generic, length, text.data(),
                    static_cast<socklen_t>(text.size()), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return std::string();
  }
  return text.data();
}

}  // namespace

Connection_Stream::Connection_Stream(int sock, std::size_t max_buffered)
    : sock_(sock),
      max_buffered_(std::max(max_buffered, kRead_Buffer)),
      remote_address_(Peer_Address(sock)),
      in_(kRead_Buffer) {}

void Connection_Stream::Consume(std::size_t count) {
  in_begin_ += std::min(count, in_end_ - in_begin_);
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
}

Connection_Stream::Arrival Connection_Stream::Read_Arrived() {
  bool added = false;
  buffer_full_ = false;
  while (true) {
    if (in_end_ == in_.size()) {
      // Room first by moving what is left to the front, then by growing.
      if (in_begin_ > 0) {
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
      } else if (in_.size() < max_buffered_) {
        in_.resize(std::min(in_.size() * 2, max_buffered_));
      } else {
        buffer_full_ = true;
        return added ? Arrival::Some : Arrival::None;
      }
    }
    ssize_t got =
        ::recv(sock_, in_.data() + in_end_, in_.size() - in_end_, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return added ? Arrival::Some : Arrival::None;
    }
    if (got <= 0) return added ? Arrival::Some : Arrival::Ended;
    in_end_ += static_cast<std::size_t>(got);
    added = true;
    // A short read drained the socket: no call just to hear EAGAIN.
    if (in_end_ < in_.size()) return Arrival::Some;
  }
}

bool Connection_Stream::Write(std::span<iovec> parts,
                              std::chrono::milliseconds timeout) {
  // Set when the socket first takes nothing: an answer that leaves at once
  // reads no clock.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  while (true) {
    while (message.msg_iovlen > 0 && message.msg_iov->iov_len == 0) {
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen == 0) return true;
    ssize_t sent = ::sendmsg(sock_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + timeout;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      if (left.count() <= 0) return false;
      pollfd wait{sock_, POLLOUT, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return false;
      // A socket shut down by the reactor's stop reports an error or a
      // hang-up; the next send then fails.
      continue;
    }
    if (sent <= 0) return false;
    // The timeout counts from the last bytes the peer took.
    deadline.reset();
    auto done = static_cast<std::size_t>(sent);
    while (message.msg_iovlen > 0 && done >= message.msg_iov->iov_len) {
      done -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base =
          static_cast<char*>(message.msg_iov->iov_base) + done;
      message.msg_iov->iov_len -= done;
    }
  }
}

}  // namespace web
