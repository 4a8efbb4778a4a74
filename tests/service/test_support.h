#ifndef TESTS_SERVICE_TEST_SUPPORT_H_
#define TESTS_SERVICE_TEST_SUPPORT_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "service/systemd/service_manager.h"

namespace win32_test {

using namespace std::chrono_literals;

// A fresh directory, removed with everything in it. One thread only.
class Temp_Dir {
 public:
  Temp_Dir() {
    char pattern[] = "/tmp/win32_test.XXXXXX";
    char* made = mkdtemp(pattern);
    if (made != nullptr) path_ = made;
  }
  ~Temp_Dir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or unsets) an environment variable for a scope. Only while no other
// thread runs. One thread only.
class Scoped_Env {
 public:
  Scoped_Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    Apply(value);
  }
  ~Scoped_Env() { Apply(old_); }
  Scoped_Env(const Scoped_Env&) = delete;
  Scoped_Env& operator=(const Scoped_Env&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string Read_Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void Write_Text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The service manager's end of the notify protocol: a datagram socket bound
// to a path in its own directory, or to an abstract name. One thread only.
class Notify_Socket {
 public:
  // A path socket in a temporary directory.
  Notify_Socket() : Notify_Socket(false) {}
  explicit Notify_Socket(bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length;
    if (abstract) {
      static int counter = 0;
      std::string name = "win32_test." + std::to_string(getpid()) + "." +
                         std::to_string(++counter);
      name_ = "@" + name;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                      name.size());
    } else {
      name_ = dir_.Path() + "/notify";
      std::memcpy(address.sun_path, name_.c_str(), name_.size() + 1);
      length = sizeof address;
    }
    socket_ = base::Unique_Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), length) !=
        0) {
      socket_.Reset();
    }
  }

  bool Valid() const { return socket_.Valid(); }
  // What NOTIFY_SOCKET must say.
  const std::string& Name() const { return name_; }

  // The next datagram, or nullopt when none came within the timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 10s) {
    pollfd watched{socket_.Get(), POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t bytes_read = recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (bytes_read < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(bytes_read));
  }

  // Datagrams already waiting.
  std::vector<std::string> Pending() {
    std::vector<std::string> all;
    while (auto datagram = Receive(0ms)) all.push_back(*datagram);
    return all;
  }

  // Gone: later sends fail.
  void Close() {
    socket_.Reset();
    if (name_.front() == '/') unlink(name_.c_str());
  }

 private:
  Temp_Dir dir_;
  std::string name_;
  base::Unique_Fd socket_;
};

// Runs `body` as the service main of a one-entry table named `name` on the
// calling thread's dispatcher; returns the dispatcher's result.
inline std::function<void(win32::DWORD, char**)>& Service_Body() {
  static std::function<void(win32::DWORD, char**)> body;
  return body;
}
inline void Body_Main(win32::DWORD argc, char** argv) {
  Service_Body()(argc, argv);
}
inline bool Dispatch(const char* name,
                     std::function<void(win32::DWORD, char**)> body) {
  Service_Body() = std::move(body);
  win32::SERVICE_TABLE_ENTRYA table[] = {{name, &Body_Main}, {}};
  bool result = win32::StartServiceCtrlDispatcherA(table);
  Service_Body() = nullptr;
  return result;
}

// Records the controls a handler receives and on which thread. Thread-safe.
class Control_Recorder {
 public:
  static Control_Recorder& Instance() {
    static Control_Recorder recorder;
    return recorder;
  }
  static void Handler(win32::DWORD control) { Instance().Record(control); }

  void Clear() {
    std::lock_guard lock(mu_);
    controls_.clear();
    threads_.clear();
  }
  void Record(win32::DWORD control) {
    std::lock_guard lock(mu_);
    controls_.push_back(control);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Waits until `count` controls came; false after the timeout.
  bool Wait_For(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout,
                             [&] { return controls_.size() >= count; });
  }
  std::vector<win32::DWORD> Controls() {
    std::lock_guard lock(mu_);
    return controls_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<win32::DWORD> controls_;
  std::vector<std::thread::id> threads_;
};

// A child process with its standard output and error in a pipe, started in
// `directory` when one is given. One thread only.
class Child {
 public:
  Child(std::vector<std::string> argv,
        const std::vector<std::pair<std::string, std::optional<std::string>>>&
            changes,
        const std::string& directory = "") {
    // Everything is built before fork: the child only calls exec.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      std::string entry = *variable;
      bool changed = false;
      for (const auto& change : changes) {
        changed = changed || entry.rfind(change.first + "=", 0) == 0;
      }
      if (!changed) environment.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
      if (value) environment.push_back(name + "=" + *value);
    }
    std::vector<char*> args, envp;
    for (std::string& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    output_ = base::Unique_Fd(ends[0]);
    base::Unique_Fd write_end(ends[1]);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(write_end.Get(), STDOUT_FILENO);
      dup2(write_end.Get(), STDERR_FILENO);
      if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (pid_ > 0)
      process_ =
          base::Unique_Fd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal_number) { kill(pid_, signal_number); }

  // Reads output until `text` appears in it; false after the timeout.
  bool Wait_For_Output(const std::string& text,
                       std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_text_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Read_Some(left)) return false;
    }
    return true;
  }

  // The exit status (128 + signal when killed), nullopt after the timeout.
  // Output keeps being read while waiting.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd fds[2] = {{process_.Get(), POLLIN, 0},
                       {output_closed_ ? -1 : output_.Get(), POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      if (fds[1].revents != 0) Read_Some(0ms);
      if (fds[0].revents & POLLIN) {
        int status;
        if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        status_ =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    while (Read_Some(0ms)) {
    }
    return status_;
  }

  const std::string& Output() const { return output_text_; }

 private:
  bool Read_Some(std::chrono::milliseconds timeout) {
    if (output_closed_) return false;
    pollfd watched{output_.Get(), POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buffer[4096];
    ssize_t bytes_read = read(output_.Get(), buffer, sizeof buffer);
    if (bytes_read <= 0) {
      output_closed_ = true;
      return false;
    }
    output_text_.append(buffer, static_cast<std::size_t>(bytes_read));
    return true;
  }

  pid_t pid_ = -1;
  base::Unique_Fd process_;  // pidfd
  base::Unique_Fd output_;
  std::string output_text_;
  bool output_closed_ = false;
  std::optional<int> status_;
};

}  // namespace win32_test

#endif  // TESTS_SERVICE_TEST_SUPPORT_H_
