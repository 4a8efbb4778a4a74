// The socket of one accepted connection as the engine reads requests from
// it and writes answers to it. Internal to the web library (it speaks the
// engine's own stream interface).
#ifndef WEB_CONNECTION_H_
#define WEB_CONNECTION_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace web {

// Reads go through one buffer kept for the whole connection, so bytes of a
// following (pipelined) request are never lost. Small writes are gathered
// and leave with the next large one or at Flush, so the head and the body
// of an answer go out in one send: fewer segments on the wire and no
// poll before every send. Reads and sends rely on the timeouts that the
// engine sets on every accepted socket (SO_RCVTIMEO, SO_SNDTIMEO); sends
// never raise SIGPIPE. The caller owns and closes the socket.
// One thread only.
class Connection_Stream final : public httplib::Stream {
 public:
  // `read_timeout` bounds is_readable, as the engine's own stream does.
  Connection_Stream(socket_t sock, std::chrono::microseconds read_timeout);
  Connection_Stream(const Connection_Stream&) = delete;
  Connection_Stream& operator=(const Connection_Stream&) = delete;

  // Waits for the next request of a kept-alive connection: true once bytes
  // are buffered or the socket is readable (also at its end, which the
  // next read reports); false when `keep_alive` passes first or when
  // `listener` becomes invalid (the server stops; checked every 50 ms).
  bool Wait_Request(std::chrono::milliseconds keep_alive,
                    const std::atomic<socket_t>& listener);

  // Sends the gathered bytes; false when the connection failed.
  bool Flush();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;

 private:
  // Sends `first` and then `second` in one call where the kernel takes
  // them whole.
  bool Send_All(const char* first, std::size_t first_size, const char* second,
                std::size_t second_size);

  socket_t sock_;
  std::chrono::microseconds read_timeout_;
  // The peer and local addresses do not change: asked once, not per
  // request.
  std::string remote_ip_;
  int remote_port_ = -1;
  std::string local_ip_;
  int local_port_ = -1;

  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string out_;
  bool failed_ = false;
};

}  // namespace web

#endif  // WEB_CONNECTION_H_
