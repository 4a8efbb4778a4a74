// How a benchmark server runs until it is told to stop.
#ifndef BENCH_STOP_SIGNALS_H_
#define BENCH_STOP_SIGNALS_H_

#include <pthread.h>
#include <signal.h>

#include <cstdio>

// SIGINT and SIGTERM, blocked from construction on. Make it before any
// thread starts, so that only Wait_When_Ready sees them. One thread only.
class Stop_Signals {
 public:
  Stop_Signals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  // Prints "ready" for the script that started the server, then waits for
  // one of the signals.
  void Wait_When_Ready() const {
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals_, &signal);
  }

 private:
  sigset_t signals_;
};

#endif  // BENCH_STOP_SIGNALS_H_
