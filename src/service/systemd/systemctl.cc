/*
 * Runs the service manager's client as a forked child through execv, and reports whether it
 * started, its exit status and, when asked, its standard output. A close-on-exec pipe carries the
 * child's errno back to the parent only when redirection or exec fails. A successful exec closes
 * that pipe, so the parent reads end-of-file instead.
 */
#include "service/systemd/systemctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/unique_fd.h"

namespace win32::systemctl {

namespace {

// Both ends are close-on-exec, so an exec'd child keeps neither; only a copy made by dup2 survives
// the exec.
bool Make_Pipe(base::Unique_Fd& read_end, base::Unique_Fd& write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = base::Unique_Fd(ends[0]);
  write_end = base::Unique_Fd(ends[1]);
  return true;
}

ssize_t Read_Retrying(int fd, void* buffer, std::size_t size) {
  ssize_t bytes_read;
  do {
    bytes_read = ::read(fd, buffer, size);
  } while (bytes_read < 0 && errno == EINTR);
  return bytes_read;
}

}  // namespace

std::string Path() {
#ifdef PELMOR_TEST_OVERRIDES
  const char* path = std::getenv("PELMOR_SYSTEMCTL");
  if (path != nullptr && *path != '\0') return path;
#endif
  return "/usr/bin/systemctl";
}

Result Run(const std::vector<std::string>& arguments, bool capture_output) {
  Result result;
  std::string path = Path();
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(path);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  base::Unique_Fd error_read, error_write, output_read, output_write;
  if (!Make_Pipe(error_read, error_write)) return result;
  if (capture_output && !Make_Pipe(output_read, output_write)) return result;

  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // The dispatcher may have blocked signals in this thread; the client
    // must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 leaves the new descriptor without close-on-exec, so standard output survives execv
    // while the pipe's own ends close.
    if (capture_output && dup2(output_write.Get(), STDOUT_FILENO) < 0) {
      int error = errno;
      [[maybe_unused]] ssize_t written =
          ::write(error_write.Get(), &error, sizeof error);
      _exit(127);
    }
    execv(path.c_str(), argv.data());
    int error = errno;
    [[maybe_unused]] ssize_t written =
        ::write(error_write.Get(), &error, sizeof error);
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see end-of-file and would
  // block forever.
  error_write.Reset();
  output_write.Reset();

  int child_error = 0;
  // Zero bytes means exec closed the pipe, which is success; a whole int is the errno the child
  // wrote after a failed dup2 or execv.
  bool exec_failed = Read_Retrying(error_read.Get(), &child_error,
                                   sizeof child_error) == sizeof child_error;
  if (capture_output) {
    char buffer[4096];
    ssize_t bytes_read;
    // Output is drained to end-of-file before waitpid, because a child blocked on a full pipe
    // would never exit.
    while ((bytes_read =
                Read_Retrying(output_read.Get(), buffer, sizeof buffer)) > 0) {
      result.output.append(buffer, static_cast<std::size_t>(bytes_read));
    }
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (exec_failed || waited != pid) return result;
  result.ran = true;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace win32::systemctl
