// Helpers shared by the web tests: a server on 127.0.0.1 port 0, raw
// HTTP exchanges, bounded waits and temporary directories.
#ifndef TESTS_WEB_TEST_SUPPORT_H_
#define TESTS_WEB_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "support/temp_dir.h"
#include "web/server.h"

namespace web_test {

inline constexpr std::chrono::seconds kWait{10};

// A server on 127.0.0.1, any free port, shut down when it goes.
class Test_Server {
 public:
  explicit Test_Server(web::Callback callback,
                       web::Server_Config config = Default_Config()) {
    config.host = "127.0.0.1";
    config.port = 0;
    server_.Start(config, std::move(callback));
  }
  static web::Server_Config Default_Config() {
    web::Server_Config config;
    config.name = "Test";
    config.max_connections = 3;
    config.sessions = true;
    return config;
  }
  int Port() const { return server_.Port(); }
  web::Server& Server() { return server_; }

 private:
  web::Server server_;
};

// Connects the socket fd to 127.0.0.1:port; true when connected.
inline bool Connect_Loopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                   sizeof(address)) == 0;
}

// A listening socket on 127.0.0.1, any free port, which goes to *port; -1
// when it cannot be made. The caller closes it.
inline int Listen_Loopback(int* port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    ::close(listener);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

// Sends `request` as it is over a new connection and returns everything
// the server answers until it closes.
inline std::string Raw_Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string answer;
  if (Connect_Loopback(fd, port)) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

// A connected socket to 127.0.0.1:port whose reads give up after kWait.
// One thread only.
class Raw_Connection {
 public:
  explicit Raw_Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval wait{};
    wait.tv_sec = kWait.count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    connected_ = Connect_Loopback(fd_, port);
  }
  ~Raw_Connection() { ::close(fd_); }
  Raw_Connection(const Raw_Connection&) = delete;
  Raw_Connection& operator=(const Raw_Connection&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void Send(const std::string& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Reads until `text` has arrived (true) or the connection ends or stays
  // silent for kWait (false). Everything read stays in Received().
  bool Read_Until(const std::string& text) {
    char buffer[4096];
    while (received_.find(text) == std::string::npos) {
      ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got <= 0) return false;
      received_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Reads until the server closes the connection (or stays silent for
  // kWait).
  void Read_To_End() {
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0) {
      received_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  const std::string& Received() const { return received_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// A flag or counter to wait on with a bounded timeout. Add notifies under
// the lock: a waiter that sees the count may destroy the Signal as soon as
// it has the lock, so nothing of it may be touched after the unlock.
class Signal {
 public:
  void Add(int amount = 1) {
    std::lock_guard lock(mutex_);
    count_ += amount;
    changed_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // True when the count reached `wanted` within kWait.
  bool Wait_For(int wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return count_ >= wanted; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

using Temp_Dir = test_support::Temp_Dir;

// `data` in gzip form, compressed at `level`.
inline std::string Gzip(const std::string& data, int level) {
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8,
               Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace web_test

#endif  // TESTS_WEB_TEST_SUPPORT_H_
