// The socket of one accepted connection: the bytes read from it and the
// answers written to it. Internal to the web library.
#ifndef WEB_CONNECTION_H_
#define WEB_CONNECTION_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The socket is non-blocking: reads take only what has arrived, and sends
// only what the socket takes at once, so that a peer that reads slowly holds
// no thread. Bytes read and not yet taken stay buffered across requests
// (pipelining). Send never raises SIGPIPE; Send_File does unless the calling
// thread blocks it, as the reactor's workers do. The caller owns and closes
// the socket.
// One thread at a time (the reactor hands a connection to one worker).
class Connection_Stream {
 public:
  enum class Arrival { Some, None, Ended };
  // All: nothing is left to send; Blocked: the socket takes no more for
  // now; Failed: the connection failed or was shut down.
  enum class Sent { All, Blocked, Failed };

  // `max_buffered` bounds the bytes held unread (a request head must fit).
  Connection_Stream(int sock, std::size_t max_buffered);
  Connection_Stream(const Connection_Stream&) = delete;
  Connection_Stream& operator=(const Connection_Stream&) = delete;

  // The bytes read and not yet taken.
  std::string_view Buffered() const {
    return std::string_view(in_.data() + in_begin_, in_end_ - in_begin_);
  }
  void Consume(std::size_t count);

  // Reads what has arrived, without waiting, until the socket is drained or
  // the buffer full: Some when bytes were added, None when none had
  // arrived (or the buffer is full), Ended when the peer closed or the
  // connection failed.
  Arrival Read_Arrived();

  // True when the last read stopped at a full buffer, so that the socket
  // may hold more without a further readiness event.
  bool May_Hold_More() const { return buffer_full_; }

  // Sends of the `count` pieces at `parts` what the socket takes without
  // waiting, in as few calls as the kernel takes; the pieces sent are
  // dropped from the front (`parts` and `count` move on, the first one left
  // is cut to what remains of it).
  Sent Send(iovec*& parts, std::size_t& count);

  // Sends up to `left` bytes of `file` from `offset` in the same way, from
  // the page cache without copying; moves `offset` and `left` on. A file
  // that ends before `left` bytes fails.
  Sent Send_File(int file, off_t& offset, std::size_t& left);

  // Bytes the socket has taken so far: they tell a peer that reads from one
  // that takes nothing.
  std::uint64_t Bytes_Sent() const { return bytes_sent_; }

  const std::string& Remote_Address() const { return remote_address_; }
  int Socket() const { return sock_; }

 private:
  int sock_;
  std::size_t max_buffered_;
  // Asked once: it does not change.
  std::string remote_address_;
  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  bool buffer_full_ = false;
  std::uint64_t bytes_sent_ = 0;
};

}  // namespace web

#endif  // WEB_CONNECTION_H_
