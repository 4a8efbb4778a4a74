// The socket of one accepted connection: the bytes read from it and the
// answers written to it. Internal to the web library.
#ifndef WEB_CONNECTION_H_
#define WEB_CONNECTION_H_

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The socket is non-blocking: reads take only what has arrived, and writes
// wait for a peer that takes nothing at most for their timeout. Bytes read and
// not yet taken stay buffered across requests (pipelining). Sends never raise
// SIGPIPE. The caller owns and closes the socket.
// One thread at a time (the reactor hands a connection to one worker).
class Connection_Stream {
 public:
  enum class Arrival { Some, None, Ended };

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

  // Sends every byte of `parts` in as few calls as the kernel takes; false
  // when the connection failed or was shut down, or the peer took nothing
  // for `timeout`.
  bool Write(std::span<iovec> parts, std::chrono::milliseconds timeout);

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
};

}  // namespace web

#endif  // WEB_CONNECTION_H_
