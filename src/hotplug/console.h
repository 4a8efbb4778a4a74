// The console of the host: single key presses read from standard input
// without Enter, and the stop signals, waited for together.
#ifndef HOTPLUG_CONSOLE_H_
#define HOTPLUG_CONSOLE_H_

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"

namespace hotplug_pelmor {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGCONT in the calling thread. Threads
// started afterwards inherit the mask, so these signals wait for Stop_Watch
// and Console instead of ending the process at once. Call it first in main,
// before any thread exists.
void Block_Console_Signals();

// Puts the terminal of the live Console back as it found it; nothing when
// none has changed it. Async-signal-safe.
void Restore_Terminal();

// Watches SIGINT, SIGTERM and SIGHUP for the whole run, start-up and
// shutdown included, on a thread of its own. The first one asks for a stop
// (Stop_Requested, and Stop_Fd becomes readable) and writes the info line
// "<SIGNAL> received, stopping"; a second one ends the process at once, by
// that signal. From the first stop signal or Begin_Stop on, the stop has
// `bound` to finish: past it the process ends with status 1. Either way the
// terminal is restored first. Expects Block_Console_Signals to have run.
// Raises base::Constraint_Error when the descriptors or the thread cannot be
// made. Thread-safe.
class Stop_Watch {
 public:
  explicit Stop_Watch(std::chrono::milliseconds bound);
  // Stops and joins the thread.
  ~Stop_Watch();
  Stop_Watch(const Stop_Watch&) = delete;
  Stop_Watch& operator=(const Stop_Watch&) = delete;

  bool Stop_Requested() const { return signal_.load() != 0; }
  // The stop signal received, 0 while none came.
  int Signal() const { return signal_.load(); }
  // Readable once a stop signal has come.
  int Stop_Fd() const { return stop_event_.Get(); }
  // Starts the bound of a stop not asked for by a signal (Q typed).
  void Begin_Stop();

 private:
  void Watch();

  std::chrono::milliseconds bound_;
  base::Unique_Fd signal_fd_;
  base::Unique_Fd stop_event_;  // written at the first stop signal
  base::Unique_Fd wake_;        // Begin_Stop and the destructor
  std::atomic<int> signal_{0};
  std::atomic<bool> stopping_{false};  // the bound runs
  std::atomic<bool> ending_{false};    // the destructor
  std::thread thread_;
};

// Finds the upper-case Q key in the bytes read from standard input. From a
// terminal, the escape sequences of function and cursor keys ("\x1bOQ" is
// F2) and Alt combinations are skipped, so only the Q key itself counts; an
// escape sequence is taken to arrive within one read. From a pipe or file
// every byte is a key. Thread-compatible.
class Key_Reader {
 public:
  explicit Key_Reader(bool terminal) : terminal_(terminal) {}

  // True when `chunk`, the bytes of one read, holds a Q key.
  bool Feed(std::string_view chunk);

 private:
  bool terminal_;
};

// Waits for the upper-case Q on standard input or for a stop signal.
//
// A terminal is put into non-canonical mode without echo (keys arrive one by
// one without Enter; Ctrl-C and the other signal keys still work) for the
// life of the object. Its settings are restored by the destructor, and also
// when SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE or SIGILL ends the process
// meanwhile (the handler restores them and passes the signal on to the
// handler it replaced). After a stop and SIGCONT, key mode is set again when
// the process is in the foreground. From a pipe or file the bytes are read
// as they come; at the end of input the console goes on waiting for a stop
// signal without using the processor.
//
// Every other signal whose default action ends the process restores the
// terminal the same way before it takes effect; an ignored one stays ignored.
//
// Expects Block_Console_Signals to have run. Raises base::Constraint_Error
// when the signal descriptor cannot be made. One thread only; one object at
// a time.
class Console {
 public:
  enum class Outcome { Q_Typed, Stop_Signal };

  explicit Console(const Stop_Watch& watch, int input_fd = STDIN_FILENO);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Blocks until Q is read (Q_Typed) or the watch has seen a stop signal,
  // perhaps before the wait began (Stop_Signal). Writes the info line "type
  // Q to stop the module" when it starts waiting, and one at the end of
  // input.
  Outcome Wait_For_Q();

  bool Is_Terminal() const { return terminal_; }

 private:
  void Enter_Key_Mode();

  const Stop_Watch& watch_;
  int fd_;
  bool terminal_ = false;
  struct termios saved_ {};
  base::Unique_Fd signal_fd_;  // SIGCONT
};

}  // namespace hotplug_pelmor

#endif  // HOTPLUG_CONSOLE_H_
