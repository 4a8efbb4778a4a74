// The tests' mail server (smtp_server.py beside this header) as a child
// process of a test: started on construction, stopped when it goes.
#ifndef TESTS_SUPPORT_SMTP_SERVER_H_
#define TESTS_SUPPORT_SMTP_SERVER_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace test_support {

// One thread only.
class Smtp_Process {
 public:
  // Starts the script writing into `messages` (created), listening on
  // `port` of 127.0.0.1 (0: a free one); waits up to `wait` for it to say
  // whether it listens.
  Smtp_Process(const std::filesystem::path& messages, int port,
               std::chrono::seconds wait) {
    std::filesystem::create_directory(messages);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = "/usr/bin/python3";
    std::string script = PELMOR_TEST_SUPPORT_DIR "/smtp_server.py";
    std::string directory = messages.string();
    std::string port_arg = std::to_string(port);
    char* argv[] = {python.data(), script.data(), directory.data(),
                    port_arg.data(), nullptr};
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The first line says whether it listens, once it knows.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (pid_ > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) > 0) {
        char buffer[256];
        ssize_t got = ::read(out[0], buffer, sizeof(buffer));
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
      }
    }
    ::close(out[0]);
    if (line.rfind("ready ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
    reason_ = line.empty() ? "no answer from the mail server script" : line;
  }
  ~Smtp_Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Smtp_Process(const Smtp_Process&) = delete;
  Smtp_Process& operator=(const Smtp_Process&) = delete;

  bool Ready() const { return port_ > 0; }
  // The port it listens on; 0 when it does not.
  int Port() const { return port_; }
  // What it said when it did not start.
  const std::string& Reason() const { return reason_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string reason_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SMTP_SERVER_H_
