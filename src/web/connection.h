// The socket of one accepted connection as the engine reads requests from
// it and writes answers to it. Internal to the web library (it speaks the
// engine's own stream interface).
#ifndef WEB_CONNECTION_H_
#define WEB_CONNECTION_H_

#include <httplib.h>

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

  // True when bytes of a further request are already read.
  bool Has_Buffered() const { return in_begin_ < in_end_; }

  // True when the last read filled the buffer, so that more bytes may wait
  // in the socket.
  bool May_Hold_More() const { return last_read_full_; }

  // With nothing buffered, takes what has arrived without waiting: 1 when
  // bytes are buffered, 0 when none had arrived, -1 when the connection
  // ended or failed.
  int Read_Arrived();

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
  bool last_read_full_ = false;
  std::string out_;
  bool failed_ = false;
};

}  // namespace web

#endif  // WEB_CONNECTION_H_
