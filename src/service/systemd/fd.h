/*
 * Move-only owner of one POSIX file descriptor; the descriptor is closed on destruction or Reset,
 * and -1 means none is held.
 */
#ifndef SERVICE_SYSTEMD_FD_H_
#define SERVICE_SYSTEMD_FD_H_

#include <unistd.h>

#include <utility>

namespace win32 {

// Owns one file descriptor and closes it. Thread-compatible.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The self-move check keeps a move onto itself from closing the descriptor it would then keep.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace win32

#endif  // SERVICE_SYSTEMD_FD_H_
