#ifndef SERVICE_SYSTEMD_SYSTEMCTL_H_
#define SERVICE_SYSTEMD_SYSTEMCTL_H_

#include <string>
#include <vector>

// Runs the service manager's command-line client. Thread-safe.
namespace win32::systemctl {

// /usr/bin/systemctl; in a test build (PELMOR_TESTS) PELMOR_SYSTEMCTL
// instead when set and not empty.
std::string Path();

struct Result {
  bool ran = false;      // the program could be started
  int exit_status = -1;  // its exit status; -1 when killed by a signal
  std::string output;    // its standard output, when captured
};

// Runs Path() with `arguments` through execv, never through a shell, and
// waits for it. Its standard output is captured when `capture_output`,
// otherwise it shares ours; standard error is always shared.
Result Run(const std::vector<std::string>& arguments, bool capture_output);

}  // namespace win32::systemctl

#endif  // SERVICE_SYSTEMD_SYSTEMCTL_H_
