// A mail server that misbehaves on purpose, for the tests of what the mail
// client and the mailings do when a relay hangs, is slow, refuses or drops
// the connection. It keeps every byte it receives. Stopped and joined when
// it goes.
#ifndef TESTS_SUPPORT_FAKE_RELAY_H_
#define TESTS_SUPPORT_FAKE_RELAY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class Fake_Relay {
 public:
  enum class Behaviour {
    // Takes the connection and never says a word.
    kNever_Greets,
    // Answers every command as a relay should, each reply after `delay`.
    kSlow,
    // Refuses the connection: nothing listens on the port.
    kRefuses,
    // Answers until DATA, then closes once the message begins to arrive.
    kCloses_In_Data,
    // Answers every command at once, the final "." of a message `delay`
    // after it came.
    kLate_Final_Reply,
    // Answers every command at once but never the final "." of a message.
    kSilent_After_Data,
  };
  // Every behaviour that answers RCPT refuses, with 550, a recipient whose
  // address holds "refused".

  // Listens on 127.0.0.1:port (0: a free port); Port() is 0 when it could
  // not, and for kRefuses the port is one that nothing listens on.
  Fake_Relay(Behaviour behaviour, int port,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : behaviour_(behaviour), delay_(delay) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
      ::close(listener);
      return;
    }
    port_ = ntohs(address.sin_port);
    // Bound but never listening: a connection to it is refused.
    if (behaviour_ == Behaviour::kRefuses || ::listen(listener, 16) != 0) {
      refusing_ = listener;
      return;
    }
    listener_ = listener;
    accepter_ = std::thread([this] { Accept(); });
  }

  ~Fake_Relay() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& connection : connections_) connection.join();
    if (listener_ >= 0) ::close(listener_);
    if (refusing_ >= 0) ::close(refusing_);
  }
  Fake_Relay(const Fake_Relay&) = delete;
  Fake_Relay& operator=(const Fake_Relay&) = delete;

  int Port() const { return port_; }

  // Everything received so far, all connections together.
  std::string Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t Connections() const {
    std::lock_guard lock(mutex_);
    return connections_taken_;
  }
  // The messages received whole (their final "." line came).
  std::size_t Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits (at most `wait`) until `count` connections have been taken.
  bool Wait_For_Connections(std::size_t count,
                            std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait,
                             [&] { return connections_taken_ >= count; });
  }
  // Waits (at most `wait`) until `text` has been received.
  bool Wait_For(const std::string& text, std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, wait, [&] { return received_.find(text) != std::string::npos; });
  }

 private:
  static constexpr int kSlice_Ms = 20;

  void Accept() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, kSlice_Ms) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_taken_;
      }
      changed_.notify_all();
      connections_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  // Waits `delay_`, or less when stopped; false when stopped.
  bool Pause() {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, delay_, [this] { return stop_.load(); });
  }

  bool Reply(int fd, const std::string& line, bool final_dot = false) {
    if ((behaviour_ == Behaviour::kSlow ||
         (final_dot && behaviour_ == Behaviour::kLate_Final_Reply)) &&
        !Pause()) {
      return false;
    }
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(line.size());
  }

  void Serve(int fd) {
    if (behaviour_ != Behaviour::kNever_Greets && !Reply(fd, "220 ready\r\n")) {
      return;
    }
    std::string pending;
    bool in_data = false;
    char buffer[65536];
    while (!stop_) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, kSlice_Ms) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) return;
      {
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(got));
      }
      changed_.notify_all();
      if (behaviour_ == Behaviour::kNever_Greets) continue;
      if (in_data && behaviour_ == Behaviour::kCloses_In_Data) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end;
           (end = pending.find("\r\n", start)) != std::string::npos;) {
        const std::string_view line(pending.data() + start, end - start);
        start = end + 2;
        bool replied = true;
        if (in_data) {
          if (line == ".") {
            in_data = false;
            {
              std::lock_guard lock(mutex_);
              ++messages_;
            }
            changed_.notify_all();
            if (behaviour_ != Behaviour::kSilent_After_Data) {
              replied = Reply(fd, "250 queued\r\n", true);
            }
          }
        } else if (line == "DATA") {
          in_data = true;
          replied = Reply(fd, "354 go on\r\n");
        } else if (line.rfind("RCPT TO:", 0) == 0 &&
                   line.find("refused") != std::string_view::npos) {
          replied = Reply(fd, "550 5.1.1 no such user here\r\n");
        } else if (line == "QUIT") {
          Reply(fd, "221 bye\r\n");
          return;
        } else {
          replied = Reply(fd, "250 ok\r\n");
        }
        if (!replied) return;
      }
      pending.erase(0, start);
    }
  }

  const Behaviour behaviour_;
  const std::chrono::milliseconds delay_;
  int port_ = 0;
  int listener_ = -1;
  int refusing_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  std::size_t connections_taken_ = 0;
  std::size_t messages_ = 0;
  std::thread accepter_;
  // Touched by the accepting thread only, and joined after it.
  std::vector<std::thread> connections_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_FAKE_RELAY_H_
