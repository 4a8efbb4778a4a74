/*
 * Supports tests that run the program as a separate process: it writes files and JPEGs for the
 * program to read, finds a loopback port for it, spawns it with piped output, and stands in for
 * the main server it reports to. Child_Process runs two threads for each child. One drains stdout
 * and stderr, and the other reaps the child with waitpid. Both publish into fields guarded by one
 * mutex and announced through one condition variable, which the Wait_ methods block on for at most
 * kTimeout. Fake_Main_Server records each request under its own mutex, and between Hold and
 * Release it delays its answer.
 */
#include "tests/hotplug/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

#include "imaging/image_io.h"
#include "imaging/images.h"
#include "web/url.h"

extern char** environ;

namespace hotplug_test {

void Temp_Dir::Write(const std::string& name, std::string_view text) const {
  std::filesystem::path file = Path() / name;
  std::filesystem::create_directories(file.parent_path());
  // Binary mode keeps the bytes exactly as given. The stream state is checked only after the
  // write, so a failed open and a failed write both end in the same runtime_error naming the full
  // path.
  std::ofstream out(file, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

namespace {

// Binds 127.0.0.1:port (0: a port of the system's choice); the port bound,
// or 0 when it was taken.
int Bind_Port(int port) {
  // SOCK_CLOEXEC keeps this probe socket out of any child spawned by another thread while it is
  // open.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // With port 0 the kernel picks the port during bind, so getsockname is needed to learn which
  // one. The socket is closed right away, which leaves the port free but not reserved.
  socklen_t length = sizeof address;
  bool ok =
      ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
          0 &&
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(sock);
  return ok ? ntohs(address.sin_port) : 0;
}

}  // namespace

// Taken below the system's range of ephemeral ports (from 32768 by
// default), where the client sockets of tests running beside this one
// cannot take it before the program binds it, as one of the system's
// choice could be.
int Free_Port() {
  // The generator is seeded once per process. Up to 100 random picks in 20000..32767 are tried
  // before falling back to a port chosen by the system.
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32767);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (const int port = Bind_Port(ports(random)); port != 0) return port;
  }
  // This fallback lands in the ephemeral range, so it is used only when every pick above was
  // taken; the function throws only if this also fails.
  if (const int port = Bind_Port(0); port != 0) return port;
  throw std::runtime_error("no free port");
}

void Write_Test_Jpeg(const std::filesystem::path& path, int width, int height) {
  images::color::Unbounded_Image image;
  image.Init(width, height);
  for (long row = 1; row <= height; ++row) {
    for (long column = 1; column <= width; ++column) {
      // Red rises across the columns and green down the rows, with blue fixed at 90. Because
      // coordinates start at 1, the last column reaches exactly 255: with width 4, columns 1..4
      // get red 63, 127, 191 and 255.
      image.Set_Pixel(column, row,
                      {static_cast<std::uint8_t>(column * 255 / width),
                       static_cast<std::uint8_t>(row * 255 / height), 90});
    }
  }
  std::filesystem::create_directories(path.parent_path());
  image_io::Write_Jpeg_Image(path.string(), image);
}

Child_Process::Child_Process(const std::filesystem::path& directory,
                             const std::vector<std::string>& arguments,
                             int stdin_fd) {
  // The stdin pipe stays {-1, -1} when the caller passes stdin_fd. The caller then keeps ownership
  // of that descriptor, and stdin_fd_ stays -1, so Write throws logic_error.
  int stdin_pipe[2] = {-1, -1};
  int stdout_pipe[2];
  int stderr_pipe[2];
  // Every pipe end is close-on-exec so the child inherits none of the parent's ends. The dup2
  // actions below give it copies on 0, 1 and 2, and dup2 leaves those copies without the flag.
  if ((stdin_fd < 0 && ::pipe2(stdin_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(stdout_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(stderr_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions,
                                   stdin_fd < 0 ? stdin_pipe[0] : stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, stderr_pipe[1], 2);
  // The child changes into directory before exec; the parent's working directory is untouched.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  // argv points into the strings of argv_text, so argv_text must outlive the posix_spawn call.
  // argv[0] is the binary path and the list ends with nullptr.
  std::vector<std::string> argv_text = {HOTPLUG_PELMOR_BINARY};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int result = ::posix_spawn(&pid_, HOTPLUG_PELMOR_BINARY, &actions, nullptr,
                             argv.data(), environ);
  // The parent closes its copies of the write ends. Otherwise the reader would never see end of
  // file on stdout and stderr, because the parent itself would still hold a writer.
  posix_spawn_file_actions_destroy(&actions);
  ::close(stdout_pipe[1]);
  ::close(stderr_pipe[1]);
  // For a pipe, the parent keeps only the write end, which Write and Close_Stdin use.
  if (stdin_fd < 0) {
    ::close(stdin_pipe[0]);
    stdin_fd_ = stdin_pipe[1];
  }
  // No thread has started yet, so every descriptor the parent holds is closed here before
  // throwing. A throwing constructor never reaches the destructor.
  if (result != 0) {
    ::close(stdout_pipe[0]);
    ::close(stderr_pipe[0]);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    throw std::runtime_error("posix_spawn failed");
  }
  // The reader thread takes ownership of both read ends and closes each one at its end of file.
  reader_ = std::thread(
      [this, stdout_read = stdout_pipe[0], stderr_read = stderr_pipe[0]] {
        Read_Output(stdout_read, stderr_read);
      });
  // waitpid is retried only on EINTR. exited_ and status_ are set together under mutex_, so
  // Signal, the destructor and Wait_Exit see them consistently.
  waiter_ = std::thread([this] {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    exited_ = true;
    status_ = status;
    changed_.notify_all();
  });
}

Child_Process::~Child_Process() {
  {
    std::lock_guard lock(mutex_);
    // SIGKILL goes out only while exited_ is false, checked under the lock the waiter uses to set
    // it. Joining the waiter then guarantees the child has been reaped. Closing stdin drops the
    // parent's write end, and joining the reader waits until both output pipes reach end of file.
    if (!exited_) ::kill(pid_, SIGKILL);
  }
  waiter_.join();
  Close_Stdin();
  reader_.join();
}

// Polls both pipes until each reaches end of file or a read error. It appends what arrives to out_
// or err_ in chunks of up to 4096 bytes and wakes the waiters after every chunk.
void Child_Process::Read_Output(int out_fd, int err_fd) {
  pollfd waits[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure ends the loop but still falls through to setting output_closed_, so
      // Wait_Exit is not left waiting for it.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has its fd set to -1, which poll ignores. A hang-up shows as nonzero
      // revents and leads to the read of 0 below, which finishes that pipe.
      if (waits[i].fd < 0 || waits[i].revents == 0) continue;
      char buffer[4096];
      ssize_t count = ::read(waits[i].fd, buffer, sizeof buffer);
      if (count <= 0) {
        if (count < 0 && errno == EINTR) continue;
        ::close(waits[i].fd);
        waits[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(count));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

// Loops because write may accept fewer bytes than asked; each return trims that many bytes from
// the front. Only EINTR is retried, and any other error throws.
void Child_Process::Write(std::string_view bytes) {
  if (stdin_fd_ < 0) throw std::logic_error("standard input is not a pipe");
  while (!bytes.empty()) {
    ssize_t count = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to the child failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

// Closing gives the child end of file on its standard input. Resetting to -1 makes repeated calls,
// including the one in the destructor, close nothing more.
void Child_Process::Close_Stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// Does nothing once the waiter has recorded the exit.
void Child_Process::Signal(int signal_number) {
  std::lock_guard lock(mutex_);
  if (!exited_) ::kill(pid_, signal_number);
}

// The predicate is re-checked on every notification against the whole collected stdout, so text
// split across two reads is still found.
bool Child_Process::Wait_For_Output(std::string_view text) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(
      lock, kTimeout, [&] { return out_.find(text) != std::string::npos; });
}

// The value is the raw status filled in by waitpid, to be decoded with WIFEXITED, WEXITSTATUS or
// WIFSIGNALED.
std::optional<int> Child_Process::Wait_Exit() {
  std::unique_lock lock(mutex_);
  // The exit can be seen before the last output has been read.
  if (!changed_.wait_for(lock, kTimeout,
                         [&] { return exited_ && output_closed_; })) {
    return std::nullopt;
  }
  return status_;
}

std::string Child_Process::Stdout() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child_Process::Stderr() const {
  std::lock_guard lock(mutex_);
  return err_;
}

Fake_Main_Server::Fake_Main_Server() {
  web::Server_Config config;
  config.name = "Fake_Main";
  config.host = "127.0.0.1";
  // Port 0 lets the system choose, and Port() reports the result.
  config.port = 0;
  config.max_connections = 2;
  server_.Start(config, [this](const web::Request& request) {
    Message message;
    // The query is everything after the first '?', decoded into pairs. Without a '?' both the
    // query and the pairs stay empty.
    message.path = request.URI();
    const std::string& target = request.Target();
    std::size_t question = target.find('?');
    if (question != std::string::npos) {
      message.query = target.substr(question + 1);
      message.pairs = web::url::Decode_Query(message.query);
    }
    // The message is stored and waiters are woken before the hold wait, so Wait_For sees a request
    // while its answer is still held. The wait ends at Release or after kTimeout, and the reply is
    // "OK" either way.
    std::unique_lock lock(mutex_);
    messages_.push_back(std::move(message));
    changed_.notify_all();
    changed_.wait_for(lock, kTimeout, [&] { return !held_; });
    return web::Response::Build("text/plain", "OK");
  });
}

// Releasing first wakes any handler parked in the hold wait, so it can answer before the server
// shuts down.
Fake_Main_Server::~Fake_Main_Server() {
  Release();
  server_.Shutdown();
}

void Fake_Main_Server::Hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

// The flag is cleared under the lock, while the notification goes out after the lock is released.
void Fake_Main_Server::Release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

// The test is >=, so a count already reached returns true at once, and a count of 0 is always
// true.
bool Fake_Main_Server::Wait_For(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kTimeout,
                           [&] { return messages_.size() >= count; });
}

std::vector<Message> Fake_Main_Server::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace hotplug_test
