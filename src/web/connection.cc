/*
 * Buffers the reading and does the non-blocking writing of one accepted socket. Read_Arrived fills
 * in_ between in_begin_ and in_end_, growing it by doubling up to max_buffered_; the caller parses
 * Buffered() and drops what it used with Consume, so the bytes of a following request stay for
 * later. Send and Send_File write what the socket takes now, move the caller's position on, and
 * add to bytes_sent_.
 */
#include "web/connection.h"

#include <netdb.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace web {

namespace {

// Bytes taken from the socket at once: a request head fits.
constexpr std::size_t kRead_Buffer = 16 * 1024;

// Empty when the peer's address cannot be read, for instance when it has already gone;
// NI_NUMERICHOST avoids a name lookup.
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
  // Clamped, so consuming more than is buffered only empties the buffer.
  in_begin_ += std::min(count, in_end_ - in_begin_);
  // An empty buffer starts again at the front, so the next read needs no memmove.
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
}

Connection_Stream::Arrival Connection_Stream::Read_Arrived() {
  bool added = false;
  buffer_full_ = false;
  while (true) {
    if (in_end_ == in_.size()) {
      // Room first by moving what is left to the front, then by growing.
      if (in_begin_ > 0) {
        // Compacting comes first, so the buffer grows only when unread bytes fill all of it.
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
      } else if (in_.size() < max_buffered_) {
        // Doubles from 16 KiB to 32 KiB and so on, stopping at max_buffered_.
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
    // On close or error after bytes were added, Some is returned first; the next call then reports
    // Ended.
    if (got <= 0) return added ? Arrival::Some : Arrival::Ended;
    in_end_ += static_cast<std::size_t>(got);
    added = true;
    // A short read drained the socket: no call just to hear EAGAIN.
    if (in_end_ < in_.size()) return Arrival::Some;
  }
}

Connection_Stream::Sent Connection_Stream::Send(iovec*& parts,
                                                std::size_t& count) {
  msghdr message{};
  while (true) {
    // Empty pieces are skipped so that sendmsg is not handed them and a fully sent list is seen as
    // All.
    while (count > 0 && parts->iov_len == 0) {
      ++parts;
      --count;
    }
    if (count == 0) return Sent::All;
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(sock_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Sent::Blocked;
    }
    if (sent <= 0) return Sent::Failed;
    bytes_sent_ += static_cast<std::uint64_t>(sent);
    auto done = static_cast<std::size_t>(sent);
    // Pieces of 100 and 50 bytes with 120 sent: the first is dropped and the second cut to its
    // last 30 bytes.
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
}

Connection_Stream::Sent Connection_Stream::Send_File(int file, off_t& offset,
                                                     std::size_t& left) {
  while (left > 0) {
    // sendfile moves `offset` on by itself; only `left` is counted down here.
    ssize_t sent = ::sendfile(sock_, file, &offset, left);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Sent::Blocked;
    }
    // 0: the file ended early (it shrank while it is sent).
    if (sent <= 0) return Sent::Failed;
    bytes_sent_ += static_cast<std::uint64_t>(sent);
    left -= static_cast<std::size_t>(sent);
  }
  return Sent::All;
}

}  // namespace web
