// Helpers of the console host's tests: a temporary directory, the program
// run as a child process, and a fake main server that records the hot-plug
// messages.
#ifndef TESTS_HOTPLUG_TEST_SUPPORT_H_
#define TESTS_HOTPLUG_TEST_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "web/server.h"

namespace hotplug_test {

inline constexpr std::chrono::seconds kTimeout{60};

// The shared temporary directory, and files written into it. One thread
// only.
class Temp_Dir : public test_support::Temp_Dir {
 public:
  // Writes `text` to the file `name` (relative to the directory), making the
  // directories on its way.
  void Write(const std::string& name, std::string_view text) const;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int Free_Port();

// Writes a small JPEG of `width` x `height` pixels to `path`.
void Write_Test_Jpeg(const std::filesystem::path& path, int width, int height);

// The program started in `directory` with `arguments`. Its standard output and
// standard error are collected; its standard input is a pipe written by
// Write, or the descriptor `stdin_fd` when given (e.g. a pseudo-terminal). The
// destructor kills a child still running and joins everything. Thread-safe.
class Child_Process {
 public:
  Child_Process(const std::filesystem::path& directory,
                const std::vector<std::string>& arguments, int stdin_fd = -1);
  ~Child_Process();
  Child_Process(const Child_Process&) = delete;
  Child_Process& operator=(const Child_Process&) = delete;

  void Write(std::string_view bytes);
  void Close_Stdin();
  void Signal(int signal_number);

  // Waits until standard output holds `text`; false after kTimeout.
  bool Wait_For_Output(std::string_view text);
  // The wait status once the child has ended and all its output has been
  // read; nothing after kTimeout.
  std::optional<int> Wait_Exit();

  std::string Stdout() const;
  std::string Stderr() const;
  pid_t Pid() const { return pid_; }

 private:
  void Read_Output(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  bool output_closed_ = false;  // both pipes at their end
  int status_ = 0;
  std::thread reader_;
  std::thread waiter_;
};

// One GET received by the fake main server.
struct Message {
  std::string path;
  std::string query;  // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> pairs;  // decoded
};

// A main server on 127.0.0.1 (port 0) that answers every GET with "OK" and
// records it. Thread-safe.
class Fake_Main_Server {
 public:
  Fake_Main_Server();
  ~Fake_Main_Server();

  int Port() const { return server_.Port(); }
  // Waits until `count` messages arrived; false after kTimeout.
  bool Wait_For(std::size_t count);
  // From Hold to Release (or kTimeout), messages are recorded as they come
  // but answered only then.
  void Hold();
  void Release();
  std::vector<Message> Messages() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  bool held_ = false;
  web::Server server_;
};

}  // namespace hotplug_test

#endif  // TESTS_HOTPLUG_TEST_SUPPORT_H_
