// Ownership of a POSIX file descriptor (socket, pipe, eventfd, signalfd).
#ifndef BASE_UNIQUE_FD_H_
#define BASE_UNIQUE_FD_H_

#include <unistd.h>

namespace base {

// Owns one file descriptor and closes it; a negative one (a failed open)
// is held as it is and closed by nobody. One thread only.
class Unique_Fd {
 public:
  explicit Unique_Fd(int fd = -1) : fd_(fd) {}
  ~Unique_Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Unique_Fd(const Unique_Fd&) = delete;
  Unique_Fd& operator=(const Unique_Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace base

#endif  // BASE_UNIQUE_FD_H_
