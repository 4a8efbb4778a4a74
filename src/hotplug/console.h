// The console of the host: single key presses read from standard input
// without Enter, and the stop signals, waited for together.
#ifndef HOTPLUG_CONSOLE_H_
#define HOTPLUG_CONSOLE_H_

#include <termios.h>
#include <unistd.h>

#include <string_view>

namespace hotplug_pelmor {

// Owns one file descriptor and closes it. One thread only.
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

// Blocks SIGINT, SIGTERM, SIGHUP and SIGCONT in the calling thread. Threads
// started afterwards inherit the mask, so these signals wait for
// Console::Wait_For_Q instead of ending the process at once. Call it first in
// main, before any thread exists.
void Block_Console_Signals();

// Finds the upper-case Q key in the bytes read from standard input. From a
// terminal, the escape sequences of function and cursor keys ("\x1bOQ" is
// F2) and Alt combinations are skipped, so only the Q key itself counts; an
// escape sequence is taken to arrive within one read. From a pipe or file
// every byte is a key. Thread-compatible.
class Key_Reader {
 public:
  explicit Key_Reader(bool terminal) : terminal_(terminal) {}

  // True when Chunk, the bytes of one read, holds a Q key.
  bool Feed(std::string_view Chunk);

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
// Expects Block_Console_Signals to have run. Raises base::Constraint_Error
// when the signal descriptor cannot be made. One thread only; one object at
// a time.
class Console {
 public:
  enum class Outcome { Q_Typed, Stop_Signal };

  explicit Console(int Fd = STDIN_FILENO);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Blocks until Q is read (Q_Typed) or SIGINT, SIGTERM or SIGHUP arrives
  // (Stop_Signal; Signal() tells which). Writes the info line "type Q to stop
  // the module" when it starts waiting, and one at the end of input and for
  // the stop signal.
  Outcome Wait_For_Q();

  int Signal() const { return signal_; }
  bool Is_Terminal() const { return terminal_; }

 private:
  void Enter_Key_Mode();

  int fd_;
  bool terminal_ = false;
  struct termios saved_ {};
  Unique_Fd signal_fd_;
  int signal_ = 0;
};

}  // namespace hotplug_pelmor

#endif  // HOTPLUG_CONSOLE_H_
