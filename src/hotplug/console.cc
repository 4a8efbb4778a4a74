#include "hotplug/console.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <string>

#include "base/exception.h"
#include "base/log.h"

namespace hotplug_pelmor {
namespace {

constexpr char kContext[] = "Hotplug_Pelmor";

// The numbers of the messages "hotplug_pelmor-console:<n>", one per check,
// fixed so that a message names the same check whatever becomes of this file.
constexpr int kNoSignalFd = 100;
constexpr int kPollFailed = 146;

sigset_t Console_Signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCONT);
  return set;
}

// Signals whose default action ends the process while the terminal is in key
// mode. A signal handler can only reach what it needs through static storage,
// so the saved settings live here while a Console object exists.
constexpr int kFatal_Signals[] = {SIGQUIT, SIGABRT, SIGSEGV,
                                  SIGBUS,  SIGFPE,  SIGILL};
constexpr int kFatal_Count = sizeof(kFatal_Signals) / sizeof(kFatal_Signals[0]);

struct Restore_State {
  volatile sig_atomic_t active = 0;
  int fd = -1;
  struct termios saved {};
  struct sigaction previous[kFatal_Count] {};
};
Restore_State restore_state;

extern "C" void Restore_Terminal_And_Reraise(int signal_number) {
  if (restore_state.active) {
    ::tcsetattr(restore_state.fd, TCSANOW, &restore_state.saved);
  }
  for (int i = 0; i < kFatal_Count; ++i) {
    if (kFatal_Signals[i] == signal_number) {
      ::sigaction(signal_number, &restore_state.previous[i], nullptr);
    }
  }
  // Delivered again on return, to the handler in place before ours (or the
  // default action).
  ::raise(signal_number);
}

std::string Signal_Name(int signal_number) {
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : std::to_string(signal_number);
}

int Open_Signal_Fd() {
  sigset_t set = Console_Signals();
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

void Block_Console_Signals() {
  sigset_t set = Console_Signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool Key_Reader::Feed(std::string_view Chunk) {
  if (!terminal_) return Chunk.find('Q') != std::string_view::npos;
  std::size_t i = 0;
  while (i < Chunk.size()) {
    char c = Chunk[i++];
    if (c == 'Q') return true;
    if (c != '\x1b' || i == Chunk.size()) continue;
    char introducer = Chunk[i++];
    if (introducer == '[') {
      // Control sequence: parameter and intermediate bytes, then one final
      // byte in '@' .. '~'.
      while (i < Chunk.size() && Chunk[i] >= 0x20 && Chunk[i] <= 0x3f) ++i;
      if (i < Chunk.size()) ++i;
    } else if (introducer == 'O') {
      if (i < Chunk.size()) ++i;
    }
    // Anything else after ESC is an Alt combination, already consumed.
  }
  return false;
}

Console::Console(int Fd) : fd_(Fd), signal_fd_(Open_Signal_Fd()) {
  if (signal_fd_.Get() < 0) {
    throw base::Constraint_Error(
        "hotplug_pelmor-console:" + std::to_string(kNoSignalFd) +
        ": signalfd: " + ::strerror(errno));
  }
  terminal_ = ::isatty(fd_) == 1 && ::tcgetattr(fd_, &saved_) == 0;
  if (!terminal_) return;
  restore_state.fd = fd_;
  restore_state.saved = saved_;
  restore_state.active = 1;
  struct sigaction action {};
  action.sa_handler = Restore_Terminal_And_Reraise;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kFatal_Count; ++i) {
    ::sigaction(kFatal_Signals[i], &action, &restore_state.previous[i]);
  }
  Enter_Key_Mode();
}

Console::~Console() {
  if (!terminal_) return;
  ::tcsetattr(fd_, TCSANOW, &saved_);
  restore_state.active = 0;
  for (int i = 0; i < kFatal_Count; ++i) {
    ::sigaction(kFatal_Signals[i], &restore_state.previous[i], nullptr);
  }
}

void Console::Enter_Key_Mode() {
  struct termios keys = saved_;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_lflag |= ISIG;
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  // TCSANOW keeps the keys typed ahead.
  ::tcsetattr(fd_, TCSANOW, &keys);
}

Console::Outcome Console::Wait_For_Q() {
  Key_Reader reader(terminal_);
  bool input_open = true;
  vek::log::info::Log(kContext, "type Q to stop the module");
  while (true) {
    struct pollfd fds[2] = {{signal_fd_.Get(), POLLIN, 0}, {fd_, POLLIN, 0}};
    int ready = ::poll(fds, input_open ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw base::Constraint_Error(
          "hotplug_pelmor-console:" + std::to_string(kPollFailed) +
          ": poll: " + ::strerror(errno));
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info {};
      if (::read(signal_fd_.Get(), &info, sizeof info) ==
          static_cast<ssize_t>(sizeof info)) {
        int signal_number = static_cast<int>(info.ssi_signo);
        if (signal_number == SIGCONT) {
          // Back from a stop: the shell may have reset the terminal.
          if (terminal_ && ::tcgetpgrp(fd_) == ::getpgrp()) Enter_Key_Mode();
          continue;
        }
        signal_ = signal_number;
        vek::log::info::Log(kContext,
                            Signal_Name(signal_number) + " received, stopping");
        return Outcome::Stop_Signal;
      }
      continue;
    }
    if (!input_open || fds[1].revents == 0) continue;
    char buffer[256];
    ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count > 0) {
      if (reader.Feed(
              std::string_view(buffer, static_cast<std::size_t>(count)))) {
        return Outcome::Q_Typed;
      }
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count < 0) {
      vek::log::error::Log(
          kContext, std::string("console read failed: ") + ::strerror(errno));
    }
    input_open = false;
    vek::log::info::Log(kContext,
                        "end of console input: serving until SIGINT or "
                        "SIGTERM stops the program");
  }
}

}  // namespace hotplug_pelmor
