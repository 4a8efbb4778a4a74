/*
 * Handles stopping a console program. Stop_Watch runs a thread that reads SIGINT, SIGTERM and
 * SIGHUP from a signalfd. On the first one it writes stop_event_. On a second one, or when bound_
 * runs out after a stop began, it ends the process. Console puts a terminal into no-echo,
 * non-canonical mode, and Wait_For_Q waits for a typed Q, the stop event or SIGCONT. While the
 * Console exists, handlers restore the terminal before a fatal signal takes its course. A signalfd
 * only receives blocked signals, so Block_Console_Signals has to cover each thread, or run before
 * threads that inherit its mask start.
 */
#include "hotplug/console.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <optional>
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
constexpr int kNoWatchSignalFd = 134;
constexpr int kNoWatchEvent = 136;

// SIGCONT is included because the Console reads it from its own signalfd, and it too must be
// blocked to reach it there.
sigset_t Console_Signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCONT);
  return set;
}

// Returns -1 with errno set on failure; both callers check the descriptor and raise.
int Open_Signal_Fd(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : signals) sigaddset(&set, signal_number);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Signals whose default action ends the process, besides the stop signals
// that the watch takes and SIGKILL, which cannot be caught.
bool Ends_The_Process(int signal_number) {
  // All real-time signals also end the process by default, so they get the restoring handler too.
  switch (signal_number) {
    case SIGQUIT:
    case SIGABRT:
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGUSR1:
    case SIGUSR2:
    case SIGALRM:
    case SIGVTALRM:
    case SIGPROF:
    case SIGPIPE:
    case SIGIO:
    case SIGPWR:
    case SIGSTKFLT:
      return true;
    default:
      return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
  }
}

// A signal handler can only reach what it needs through static storage, so
// the saved settings live here while a Console object exists.
struct Restore_State {
  // The handler reads active, so it is set only after fd and saved are filled in, and it is
  // cleared before the handlers are put back.
  volatile sig_atomic_t active = 0;
  int fd = -1;
  struct termios saved {};
  struct sigaction previous[NSIG] {};
  bool replaced[NSIG] = {};
};
Restore_State restore_state;

extern "C" void Restore_Terminal_And_Reraise(int signal_number) {
  Restore_Terminal();
  // The bound check keeps the handler from indexing previous and replaced with a number outside
  // their NSIG entries.
  if (signal_number > 0 && signal_number < NSIG &&
      restore_state.replaced[signal_number]) {
    ::sigaction(signal_number, &restore_state.previous[signal_number], nullptr);
  }
  // Delivered again on return, to the handler in place before ours (or the
  // default action).
  ::raise(signal_number);
}

std::string Signal_Name(int signal_number) {
  // sigabbrev_np returns null for a number it has no name for, and then the number itself is
  // shown.
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : std::to_string(signal_number);
}

// errno is read while the message is built, so this must be called straight after the failing
// call.
[[noreturn]] void Raise_Errno(int check, const char* what) {
  throw base::Constraint_Error(
      "hotplug_pelmor-console:" + std::to_string(check) + ": " + what + ": " +
      ::strerror(errno));
}

// Ends the process by `signal_number` with its default action.
[[noreturn]] void End_By(int signal_number) {
  // The signal is blocked for the signalfd, so it is unblocked before raise. _exit with 128 plus
  // the number covers the case where raise returns.
  Restore_Terminal();
  ::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

}  // namespace

void Restore_Terminal() {
  if (restore_state.active) {
    ::tcsetattr(restore_state.fd, TCSANOW, &restore_state.saved);
  }
}

Stop_Watch::Stop_Watch(std::chrono::milliseconds bound)
    : bound_(bound),
      signal_fd_(Open_Signal_Fd({SIGINT, SIGTERM, SIGHUP})),
      stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (signal_fd_.Get() < 0) Raise_Errno(kNoWatchSignalFd, "signalfd");
  if (stop_event_.Get() < 0 || wake_.Get() < 0) {
    Raise_Errno(kNoWatchEvent, "eventfd");
  }
  // The thread starts last, once every descriptor has been checked, so Watch never polls an
  // invalid one.
  thread_ = std::thread([this] { Watch(); });
}

Stop_Watch::~Stop_Watch() {
  // ending_ is set before the wake write, so the thread finds it as soon as poll returns.
  ending_ = true;
  std::uint64_t one = 1;
  if (::write(wake_.Get(), &one, sizeof one) < 0) {
    // An eventfd counter does not overflow from a few writes.
  }
  thread_.join();
}

void Stop_Watch::Begin_Stop() {
  // This starts the bound without a signal. The wake makes the loop compute the deadline now, not
  // at its next event.
  stopping_ = true;
  std::uint64_t one = 1;
  if (::write(wake_.Get(), &one, sizeof one) < 0) {
    // As above.
  }
}

void Stop_Watch::Watch() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  while (!ending_) {
    // The deadline is fixed once, at the first pass that sees stopping_, and later signals do not
    // move it.
    if (stopping_ && !deadline) deadline = Clock::now() + bound_;
    int timeout = -1;
    if (deadline) {
      // Rounding up keeps poll from returning just before the deadline and looping with a zero
      // timeout; a deadline already passed gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    struct pollfd waits[2] = {{signal_fd_.Get(), POLLIN, 0},
                              {wake_.Get(), POLLIN, 0}};
    int ready = ::poll(waits, 2, timeout);
    if (ending_) return;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && deadline && Clock::now() >= *deadline) {
      vek::log::error::Log(kContext,
                           "the stop did not end in time, ending at once");
      Restore_Terminal();
      ::_exit(1);
    }
    if (ready > 0 && (waits[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      if (::read(wake_.Get(), &count, sizeof count) < 0) {
        // Read only to clear it; Begin_Stop or the destructor set the flags.
      }
    }
    // Only a readable signalfd goes on. A timeout before the deadline, an error or a wake alone
    // loop back.
    if (ready <= 0 || !(waits[0].revents & POLLIN)) continue;
    struct signalfd_siginfo info {};
    if (::read(signal_fd_.Get(), &info, sizeof info) !=
        static_cast<ssize_t>(sizeof info)) {
      continue;
    }
    int signal_number = static_cast<int>(info.ssi_signo);
    // A signal after the stop began, from a signal or from Begin_Stop, ends the process at once by
    // that signal.
    if (stopping_) {
      vek::log::info::Log(kContext, Signal_Name(signal_number) +
                                        " received again, ending at once");
      End_By(signal_number);
    }
    vek::log::info::Log(kContext,
                        Signal_Name(signal_number) + " received, stopping");
    // signal_ is recorded before stopping_ and the stop event, so a reader woken by the event
    // finds it set.
    signal_ = signal_number;
    stopping_ = true;
    std::uint64_t one = 1;
    if (::write(stop_event_.Get(), &one, sizeof one) < 0) {
      // As above.
    }
  }
}

void Block_Console_Signals() {
  sigset_t set = Console_Signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool Key_Reader::Feed(std::string_view chunk) {
  // When input is not a terminal, no escape sequences are parsed: any Q in the chunk counts.
  if (!terminal_) return chunk.find('Q') != std::string_view::npos;
  std::size_t i = 0;
  while (i < chunk.size()) {
    char key = chunk[i++];
    if (key == 'Q') return true;
    // An ESC that ends the chunk is passed over.
    if (key != '\x1b' || i == chunk.size()) continue;
    char introducer = chunk[i++];
    // For "\x1b[1;5A", the bytes '1', ';' and '5' are skipped by the range 0x20..0x3f, and 'A' is
    // taken as the final byte, so no letter inside a sequence reads as Q.
    if (introducer == '[') {
      // Control sequence: parameter and intermediate bytes, then one final
      // byte in '@' .. '~'.
      while (i < chunk.size() && chunk[i] >= 0x20 && chunk[i] <= 0x3f) ++i;
      if (i < chunk.size()) ++i;
    } else if (introducer == 'O') {
      if (i < chunk.size()) ++i;
    }
    // Anything else after ESC is an Alt combination, already consumed.
  }
  return false;
}

Console::Console(const Stop_Watch& watch, int input_fd)
    : watch_(watch), fd_(input_fd), signal_fd_(Open_Signal_Fd({SIGCONT})) {
  if (signal_fd_.Get() < 0) Raise_Errno(kNoSignalFd, "signalfd");
  // When input is not a terminal, or its settings cannot be read, no handler is installed and the
  // destructor does nothing.
  terminal_ = ::isatty(fd_) == 1 && ::tcgetattr(fd_, &saved_) == 0;
  if (!terminal_) return;
  restore_state.fd = fd_;
  restore_state.saved = saved_;
  restore_state.active = 1;
  struct sigaction action {};
  action.sa_handler = Restore_Terminal_And_Reraise;
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (!Ends_The_Process(signal_number)) continue;
    // An ignored signal (SIGXFSZ, say) does not end the process: it stays
    // ignored.
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;
    }
    // Only handlers that were installed successfully are marked, so both the handler and the
    // destructor restore just those.
    restore_state.replaced[signal_number] =
        ::sigaction(signal_number, &action,
                    &restore_state.previous[signal_number]) == 0;
  }
  // Key mode comes after the handlers are in place, so a fatal signal at any point after the
  // change restores the terminal.
  Enter_Key_Mode();
}

Console::~Console() {
  if (!terminal_) return;
  ::tcsetattr(fd_, TCSANOW, &saved_);
  restore_state.active = 0;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (!restore_state.replaced[signal_number]) continue;
    ::sigaction(signal_number, &restore_state.previous[signal_number], nullptr);
    restore_state.replaced[signal_number] = false;
  }
}

void Console::Enter_Key_Mode() {
  struct termios keys = saved_;
  // ISIG stays on, so Ctrl-C still raises SIGINT for the watch. VMIN 1 with VTIME 0 makes each
  // read return as soon as one byte arrives.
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
    struct pollfd waits[3] = {{watch_.Stop_Fd(), POLLIN, 0},
                              {signal_fd_.Get(), POLLIN, 0},
                              {fd_, POLLIN, 0}};
    // Once input has ended, fd_ is left out of the poll, so the closed input does not keep waking
    // the loop.
    int ready = ::poll(waits, input_open ? 3 : 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Raise_Errno(kPollFailed, "poll");
    }
    // The stop event is checked first: when both are ready, a stop wins over Q and SIGCONT.
    if (waits[0].revents & POLLIN) return Outcome::Stop_Signal;
    // Key mode is set again only when the process is in the terminal's foreground group.
    if (waits[1].revents & POLLIN) {
      struct signalfd_siginfo info {};
      if (::read(signal_fd_.Get(), &info, sizeof info) ==
          static_cast<ssize_t>(sizeof info)) {
        // Back from a stop: the shell may have reset the terminal.
        if (terminal_ && ::tcgetpgrp(fd_) == ::getpgrp()) Enter_Key_Mode();
      }
      continue;
    }
    if (!input_open || waits[2].revents == 0) continue;
    char buffer[256];
    ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count > 0) {
      if (reader.Feed(
              std::string_view(buffer, static_cast<std::size_t>(count)))) {
        return Outcome::Q_Typed;
      }
      continue;
    }
    // EAGAIN is retried for a descriptor that was opened non-blocking.
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count < 0) {
      vek::log::error::Log(
          kContext, std::string("console read failed: ") + ::strerror(errno));
    }
    // A count of 0 (end of input) or a failed read ends console reading, and from then on only the
    // stop event or SIGCONT wakes the loop.
    input_open = false;
    vek::log::info::Log(kContext,
                        "end of console input: serving until SIGINT or "
                        "SIGTERM stops the program");
  }
}

}  // namespace hotplug_pelmor
