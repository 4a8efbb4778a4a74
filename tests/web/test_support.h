// Helpers shared by the web tests: a server on 127.0.0.1 port 0, raw
// HTTP exchanges, bounded waits and temporary directories.
#ifndef TESTS_WEB_TEST_SUPPORT_H_
#define TESTS_WEB_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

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

// Sends `request` as it is over a new connection and returns everything
// the server answers until it closes.
inline std::string Raw_Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
      0) {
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

// A flag or counter to wait on with a bounded timeout.
class Signal {
 public:
  void Add(int n = 1) {
    {
      std::lock_guard lock(mutex_);
      count_ += n;
    }
    changed_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // True when the count reached `n` within kWait.
  bool Wait_For(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// A new empty directory, removed with its content when it goes.
class Temp_Dir {
 public:
  Temp_Dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "web_test_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Temp_Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace web_test

#endif  // TESTS_WEB_TEST_SUPPORT_H_
