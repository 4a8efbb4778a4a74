#include "web/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace web {

namespace {

// Bytes taken from the socket at once: a request head fits.
constexpr std::size_t kRead_Buffer = 16 * 1024;
// Writes up to this size are gathered; a larger one leaves at once,
// together with what was gathered.
constexpr std::size_t kGather_Limit = 8 * 1024;

// What getpeername or getsockname gives, in the engine's own form.
void Address_Of(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  sockaddr* generic = reinterpret_cast<sockaddr*>(&address);
  int result = peer ? ::getpeername(sock, generic, &length)
                    : ::getsockname(sock, generic, &length);
  if (result != 0) return;
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  std::array<char, NI_MAXHOST> text{};
  if (::getnameinfo(generic, length, text.data(),
                    static_cast<socklen_t>(text.size()), nullptr, 0,
                    NI_NUMERICHOST) == 0) {
    ip = text.data();
  }
}

}  // namespace

Connection_Stream::Connection_Stream(socket_t sock,
                                     std::chrono::microseconds read_timeout)
    : sock_(sock), read_timeout_(read_timeout), in_(kRead_Buffer) {
  Address_Of(sock_, true, remote_ip_, remote_port_);
  Address_Of(sock_, false, local_ip_, local_port_);
}

bool Connection_Stream::Flush() {
  if (out_.empty()) return !failed_;
  bool sent = Send_All(out_.data(), out_.size(), nullptr, 0);
  out_.clear();
  return sent;
}

bool Connection_Stream::is_readable() const {
  if (in_begin_ < in_end_) return true;
  pollfd p{sock_, POLLIN, 0};
  int wait = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout_)
          .count());
  return ::poll(&p, 1, wait) > 0;
}

// A send waits at most the socket's send timeout and fails on a closed
// peer, so a poll before it would only cost a call.
bool Connection_Stream::is_writable() const { return !failed_; }

ssize_t Connection_Stream::read(char* ptr, size_t size) {
  if (in_begin_ == in_end_) {
    // The client may wait for what was written before it sends more (the
    // "100 Continue" before a body).
    if (!out_.empty() && !Flush()) return -1;
    ssize_t got;
    do {
      got = ::recv(sock_, in_.data(), in_.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    in_begin_ = 0;
    in_end_ = static_cast<std::size_t>(got);
    last_read_full_ = in_end_ == in_.size();
  }
  std::size_t n = std::min(size, in_end_ - in_begin_);
  std::memcpy(ptr, in_.data() + in_begin_, n);
  in_begin_ += n;
  return static_cast<ssize_t>(n);
}

int Connection_Stream::Read_Arrived() {
  if (in_begin_ < in_end_) return 1;
  ssize_t got;
  do {
    got = ::recv(sock_, in_.data(), in_.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  last_read_full_ = got == static_cast<ssize_t>(in_.size());
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (got <= 0) return -1;
  in_begin_ = 0;
  in_end_ = static_cast<std::size_t>(got);
  return 1;
}

ssize_t Connection_Stream::write(const char* ptr, size_t size) {
  if (failed_) return -1;
  if (out_.size() + size <= kGather_Limit) {
    out_.append(ptr, size);
  } else {
    bool sent = Send_All(out_.data(), out_.size(), ptr, size);
    out_.clear();
    if (!sent) return -1;
  }
  return static_cast<ssize_t>(size);
}

void Connection_Stream::get_remote_ip_and_port(std::string& ip,
                                               int& port) const {
  ip = remote_ip_;
  port = remote_port_;
}

void Connection_Stream::get_local_ip_and_port(std::string& ip,
                                              int& port) const {
  ip = local_ip_;
  port = local_port_;
}

socket_t Connection_Stream::socket() const { return sock_; }

bool Connection_Stream::Send_All(const char* first, std::size_t first_size,
                                 const char* second, std::size_t second_size) {
  iovec parts[2] = {{const_cast<char*>(first), first_size},
                    {const_cast<char*>(second), second_size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (true) {
    while (message.msg_iovlen > 0 && message.msg_iov->iov_len == 0) {
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen == 0) return true;
    ssize_t sent = ::sendmsg(sock_, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      failed_ = true;
      return false;
    }
    // A partial send: step over what went.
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
