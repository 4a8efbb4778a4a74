/*
 * Runs one Win32-style service under a service manager that listens on NOTIFY_SOCKET.
 * StartServiceCtrlDispatcherA checks the environment and the service table, then records the
 * dispatch in one process-wide Dispatch guarded by a single mutex. It routes SIGTERM, SIGINT and
 * SIGUSR1 into a signalfd, starts the service main on its own thread, and loops in the calling
 * thread, turning those signals into stop or interrogate controls. The service main must call
 * RegisterServiceCtrlHandlerA before SetServiceStatus sends anything; a stop that arrives earlier
 * is held and handed over when the handler is registered, through an eventfd that also signals the
 * main's end. Each report goes out as one datagram, and the last one sent decides what
 * Dispatcher_Exit_Status returns afterwards.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/exception.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "service/systemd/notify.h"
#include "service/systemd/service_manager.h"

namespace win32 {

namespace {

constexpr const char* kLogContext = "Service-Dispatcher";

// What the layer knows of the one dispatch a process may run. Thread-safe:
// every field is guarded by mu.
struct Dispatch {
  std::mutex mu;
  // Set while StartServiceCtrlDispatcherA runs a service; while it is set, a second dispatch fails
  // with kErrorServiceAlreadyRunning.
  bool active = false;
  std::string service_name;
  // handle names the current dispatch and is 0 when none runs; next_handle counts up and skips 0
  // on wrap, so 0 never names a dispatch and SetServiceStatus can refuse it.
  SERVICE_STATUS_HANDLE handle = 0;
  SERVICE_STATUS_HANDLE next_handle = 1;
  // Set by RegisterServiceCtrlHandlerA; until then controls are not delivered and SetServiceStatus
  // refuses every report.
  LPHANDLER_FUNCTION handler = nullptr;
  bool stop_waiting = false;  // a stop arrived before any handler
  // main_done is set by the service thread when the service main returns or throws, main_failed
  // only when it threw; either way the control loop ends on the next wake.
  bool main_done = false;
  bool main_failed = false;
  base::Unique_Fd socket;
  notify::Address address;
  base::Unique_Fd
      wake;  // eventfd: a handler was registered or the service main ended
  // reported and last describe only the most recent report that was actually sent, and
  // Exit_Status_Of reads nothing else.
  bool reported = false;
  bool stop_announced = false;  // "STOPPING=1" went out
  SERVICE_STATUS last;
  // Starts at 1, so Dispatcher_Exit_Status reports failure until a dispatch has finished.
  int exit_status = 1;
};

Dispatch& State() {
  static Dispatch dispatch;
  return dispatch;
}

// A thread that existed before the dispatch does not block the control
// signals; the kernel may pick it. Its handler hands the signal on to the
// dispatcher thread, where it waits in the signalfd.
std::atomic<bool> forwarding{false};
std::atomic<pthread_t> dispatcher_thread{};

// Runs in whichever thread the kernel picked, so errno is saved and restored to leave the
// interrupted code's errno as it found it.
extern "C" void Forward_Signal(int signal_number) {
  int saved = errno;
  // The dispatcher thread has the signal blocked, so the re-sent signal stays pending there until
  // its signalfd reads it; with forwarding off, the signal is dropped here.
  if (forwarding.load()) pthread_kill(dispatcher_thread.load(), signal_number);
  errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGUSR1};

sigset_t Control_Signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int control_signal : kSignals) sigaddset(&set, control_signal);
  return set;
}

// SIGUSR1 asks the handler to interrogate; SIGTERM and SIGINT, the other routed signals, ask it to
// stop.
DWORD Control_Of(std::uint32_t signal_number) {
  return signal_number == SIGUSR1 ? kServiceControlInterrogate
                                  : kServiceControlStop;
}

// Adds 1 to the eventfd counter, which makes the poll in Dispatch_Controls return; several wakes
// before one read count as a single wake.
void Wake(const Dispatch& dispatch) {
  std::uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write only delays a
  // waiting stop until the next wake.
  [[maybe_unused]] ssize_t written =
      ::write(dispatch.wake.Get(), &one, sizeof one);
}

// Exceptions are caught and logged because Dispatch_Controls is noexcept: one escaping there would
// terminate the process.
void Call_Handler(LPHANDLER_FUNCTION handler, DWORD control) {
  try {
    handler(control);
  } catch (...) {
    vek::log::error::Log(
        kLogContext,
        "control handler raised " + base::Error_Text(std::current_exception()));
  }
}

// The handler pointer is copied under the lock and called after releasing it, because a handler
// that calls SetServiceStatus takes the same non-recursive mutex.
void Deliver(Dispatch& dispatch, DWORD control) {
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard lock(dispatch.mu);
    handler = dispatch.handler;
    if (handler == nullptr) {
      // Interrogating a service without a handler has nothing to report.
      if (control == kServiceControlStop) dispatch.stop_waiting = true;
      return;
    }
  }
  Call_Handler(handler, control);
}

// Called with mu held. Example: a final STOPPED report with Win32ExitCode
// kErrorServiceSpecificError and ServiceSpecificExitCode 3 gives 3. A code of 300, a main that
// threw, no report at all or a last state other than STOPPED each give 1.
int Exit_Status_Of(const Dispatch& dispatch) {
  if (dispatch.main_failed || !dispatch.reported ||
      dispatch.last.CurrentState != kServiceStopped) {
    return 1;
  }
  if (dispatch.last.Win32ExitCode == 0) return 0;
  DWORD code = dispatch.last.Win32ExitCode == kErrorServiceSpecificError
                   ? dispatch.last.ServiceSpecificExitCode
                   : dispatch.last.Win32ExitCode;
  // A process exit status keeps only 8 bits, so codes outside 1 to 255 become 1 instead of
  // wrapping; 256 would otherwise read as 0, success.
  return code >= 1 && code <= 255 ? static_cast<int>(code) : 1;
}

// The exit status is left alone while a dispatch runs, so a refused call does not change the
// running one's result; the error goes to the calling thread's last error.
void Fail_Dispatch(DWORD error) {
  Dispatch& dispatch = State();
  std::lock_guard lock(dispatch.mu);
  if (!dispatch.active) dispatch.exit_status = 1;
  SetLastError(error);
}

// Blocks the control signals in the calling thread and routes them to a
// signalfd for the time of one dispatch; undoes all of it when destroyed.
// One thread only.
class Signal_Routing {
 public:
  // The signals are blocked in this thread first, so that those aimed at it queue for the
  // signalfd. The thread id and the forwarding handlers are in place before forwarding is switched
  // on.
  Signal_Routing() {
    sigset_t set = Control_Signals();
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    // Non-blocking, so the read loops can drain it until read fails; if signalfd fails, the fd
    // stays invalid and the caller never starts the service.
    fd_ = base::Unique_Fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    dispatcher_thread.store(pthread_self());
    struct sigaction forward {};
    forward.sa_handler = Forward_Signal;
    // While Forward_Signal runs, the other control signals are blocked in that thread, and
    // SA_RESTART keeps the slow system calls it interrupted from failing with EINTR.
    forward.sa_mask = set;
    forward.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &forward, &old_actions_[i]);
    }
    forwarding.store(true);
  }
  ~Signal_Routing() {
    // The constructor's steps are undone in reverse: forwarding stops before the old actions
    // return, and the pending signals are read before the mask is restored.
    forwarding.store(false);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &old_actions_[i], nullptr);
    }
    // Controls for a service that has ended are dropped, not acted upon
    // with the default disposition once unblocked.
    if (fd_.Valid()) {
      signalfd_siginfo info;
      while (::read(fd_.Get(), &info, sizeof info) == sizeof info) {
      }
    }
    fd_.Reset();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  Signal_Routing(const Signal_Routing&) = delete;
  Signal_Routing& operator=(const Signal_Routing&) = delete;

  const base::Unique_Fd& Signals() const { return fd_; }

 private:
  sigset_t old_mask_;
  struct sigaction old_actions_[std::size(kSignals)];
  base::Unique_Fd fd_;
};

// Runs in the dispatching thread until the service main has ended; it returns early only when poll
// fails with an error other than EINTR.
void Dispatch_Controls(Dispatch& dispatch,
                       const base::Unique_Fd& signals) noexcept {
  pollfd watched[2] = {{signals.Get(), POLLIN, 0},
                       {dispatch.wake.Get(), POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // nothing left to wait on: the caller joins the service
    }
    if (watched[0].revents & POLLIN) {
      signalfd_siginfo info;
      // All queued signals are read in one pass and each becomes one Deliver call, so three
      // SIGTERMs call the handler three times.
      while (::read(signals.Get(), &info, sizeof info) == sizeof info) {
        Deliver(dispatch, Control_Of(info.ssi_signo));
      }
    }
    if (watched[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t drained =
          ::read(dispatch.wake.Get(), &count, sizeof count);
      LPHANDLER_FUNCTION handler = nullptr;
      {
        std::lock_guard lock(dispatch.mu);
        // The loop ends as soon as the main has ended, even with a stop still waiting.
        if (dispatch.main_done) return;
        // This path delivers a stop that arrived before registration; stop_waiting is cleared
        // under the lock so that stop is delivered only once.
        if (dispatch.handler != nullptr && dispatch.stop_waiting) {
          dispatch.stop_waiting = false;
          handler = dispatch.handler;
        }
      }
      if (handler != nullptr) Call_Handler(handler, kServiceControlStop);
    }
  }
}

}  // namespace

// Blocks the calling thread for the whole life of the service. Returns true once the service main
// has returned, and false when the dispatch could not start, with the reason in GetLastError.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  std::optional<notify::Address> address;
  if (socket_name != nullptr) address = notify::Parse_Address(socket_name);
  // Without NOTIFY_SOCKET, or with a value Parse_Address rejects, there is no address to send
  // reports to.
  if (!address) {
    Fail_Dispatch(kErrorFailedServiceControllerConnect);
    return false;
  }
  // One service per process: table[0] must be complete, and a table[1] with both name and
  // procedure set is refused, so the table needs a second, terminating entry.
  if (table == nullptr || table[0].Service_Name == nullptr ||
      table[0].Service_Proc == nullptr ||
      (table[1].Service_Name != nullptr && table[1].Service_Proc != nullptr)) {
    Fail_Dispatch(kErrorInvalidParameter);
    return false;
  }
  base::Unique_Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  {
    // Reachable now; each report is sent to the address again, so a service
    // manager that re-creates its socket is still found.
    base::Unique_Fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid() || !probe.Valid() ||
        ::connect(probe.Get(),
                  reinterpret_cast<const sockaddr*>(&address->address),
                  address->length) != 0) {
      Fail_Dispatch(kErrorFailedServiceControllerConnect);
      return false;
    }
  }
  base::Unique_Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    Fail_Dispatch(kErrorGenFailure);
    return false;
  }

  Dispatch& dispatch = State();
  std::string name = table[0].Service_Name;
  LPSERVICE_MAIN_FUNCTIONA service_main = table[0].Service_Proc;
  {
    std::lock_guard lock(dispatch.mu);
    if (dispatch.active) {
      SetLastError(kErrorServiceAlreadyRunning);
      return false;
    }
    dispatch.active = true;
    dispatch.service_name = name;
    // Example: the first dispatch gets handle 1 and the next gets 2; when next_handle wraps to 0
    // it is set to 1, so 0 is never issued.
    dispatch.handle = dispatch.next_handle++;
    if (dispatch.next_handle == 0) dispatch.next_handle = 1;
    dispatch.handler = nullptr;
    dispatch.stop_waiting = false;
    dispatch.main_done = false;
    dispatch.main_failed = false;
    dispatch.socket = std::move(socket);
    dispatch.address = *address;
    dispatch.wake = std::move(wake);
    dispatch.reported = false;
    dispatch.stop_announced = false;
    dispatch.last = SERVICE_STATUS{};
  }

  bool started = false;
  {
    // Routing lives only in this block, so the signals stay blocked until the service thread is
    // joined and are unblocked before the state is reset.
    Signal_Routing routing;
    if (routing.Signals().Valid()) {
      std::optional<std::thread> service;
      try {
        // name is captured by reference and stays valid because the thread is joined before name
        // leaves scope; argv is built from a copy because the main takes a mutable char pointer.
        service.emplace([&dispatch, &name, service_main] {
          std::string argument = name;
          char* argv[] = {argument.data(), nullptr};
          bool failed = false;
          try {
            service_main(1, argv);
          } catch (...) {
            failed = true;
            vek::log::error::Log(
                kLogContext, "service main raised " +
                                 base::Error_Text(std::current_exception()));
          }
          // main_done is set and the wake is sent under the lock, so Dispatch_Controls cannot miss
          // the end between its checks.
          std::lock_guard lock(dispatch.mu);
          dispatch.main_done = true;
          dispatch.main_failed = failed;
          Wake(dispatch);
        });
      } catch (const std::system_error&) {
        // No thread: the dispatch fails below.
      }
      if (service) {
        started = true;
        Dispatch_Controls(dispatch, routing.Signals());
        service->join();
      }
    }
  }

  // Shutdown happens under the lock, so a handler or report that races with the end sees active
  // false and is refused instead of using a reset socket.
  std::lock_guard lock(dispatch.mu);
  dispatch.active = false;
  dispatch.handle = 0;
  dispatch.handler = nullptr;
  dispatch.socket.Reset();
  dispatch.wake.Reset();
  if (!started) {
    dispatch.exit_status = 1;
    SetLastError(kErrorGenFailure);
    return false;
  }
  dispatch.exit_status = Exit_Status_Of(dispatch);
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* service_name,
                                                  LPHANDLER_FUNCTION handler) {
  if (service_name == nullptr || handler == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  Dispatch& dispatch = State();
  std::lock_guard lock(dispatch.mu);
  if (!dispatch.active || dispatch.service_name != service_name) {
    SetLastError(kErrorServiceNotInExe);
    return 0;
  }
  // A later call replaces the handler; the wake lets Dispatch_Controls deliver a stop that arrived
  // before registration.
  dispatch.handler = handler;
  Wake(dispatch);
  return dispatch.handle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle,
                      const SERVICE_STATUS* status) {
  return SetServiceStatusWithReason(handle, status, nullptr);
}

bool SetServiceStatusWithReason(SERVICE_STATUS_HANDLE handle,
                                const SERVICE_STATUS* status,
                                const char* reason) {
  if (status == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  Dispatch& dispatch = State();
  // Reports from the service thread and the handler go out one at a time,
  // and never after the dispatch closed the socket.
  std::lock_guard lock(dispatch.mu);
  // A report needs the current dispatch's handle and a registered handler; a handle from an
  // earlier dispatch no longer matches and is refused.
  if (!dispatch.active || handle == 0 || handle != dispatch.handle ||
      dispatch.handler == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::string text = notify::Report_Text(*status, dispatch.stop_announced,
                                         reason == nullptr ? "" : reason);
  if (text.empty()) {
    SetLastError(kErrorInvalidData);
    return false;
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; EINTR is retried, and any other error
    // fails the report.
    sent =
        ::sendto(dispatch.socket.Get(), text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&dispatch.address.address),
                 dispatch.address.length);
  } while (sent < 0 && errno == EINTR);
  // A short or failed send leaves reported, stop_announced and last unchanged, so the exit status
  // still follows the previous successful report.
  if (sent != static_cast<ssize_t>(text.size())) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return false;
  }
  dispatch.reported = true;
  // Once set, it stays set: after a STOP_PENDING or STOPPED report has gone out, later reports in
  // this dispatch do not repeat STOPPING=1.
  dispatch.stop_announced =
      dispatch.stop_announced || notify::Is_Stop(status->CurrentState);
  dispatch.last = *status;
  return true;
}

// Returns the value stored when the last dispatch ended, or 1 if none has ended yet or the last
// attempt failed before starting.
int Dispatcher_Exit_Status() {
  Dispatch& dispatch = State();
  std::lock_guard lock(dispatch.mu);
  return dispatch.exit_status;
}

}  // namespace win32
