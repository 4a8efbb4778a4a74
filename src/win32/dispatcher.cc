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
#include "catalog/log.h"
#include "win32/fd.h"
#include "win32/notify.h"
#include "win32/service_manager.h"

namespace win32 {

namespace {

constexpr const char* kLogContext = "Service-Dispatcher";

// What the layer knows of the one dispatch a process may run. Thread-safe:
// every field is guarded by mu.
struct Dispatch {
  std::mutex mu;
  bool active = false;
  std::string service_name;
  SERVICE_STATUS_HANDLE handle = 0;
  SERVICE_STATUS_HANDLE next_handle = 1;
  LPHANDLER_FUNCTION handler = nullptr;
  bool stop_waiting = false;  // a stop arrived before any handler
  bool main_done = false;
  bool main_failed = false;
  Fd socket;
  notify::Address address;
  Fd wake;  // eventfd: a handler was registered or the service main ended
  bool reported = false;
  SERVICE_STATUS last;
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

extern "C" void Forward_Signal(int signal_number) {
  int saved = errno;
  if (forwarding.load()) pthread_kill(dispatcher_thread.load(), signal_number);
  errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGUSR1};

sigset_t Control_Signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

DWORD Control_Of(std::uint32_t signal_number) {
  return signal_number == SIGUSR1 ? kServiceControlInterrogate
                                  : kServiceControlStop;
}

void Wake(const Dispatch& d) {
  std::uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write only delays a
  // waiting stop until the next wake.
  [[maybe_unused]] ssize_t n = ::write(d.wake.Get(), &one, sizeof one);
}

void Call_Handler(LPHANDLER_FUNCTION handler, DWORD control) {
  try {
    handler(control);
  } catch (...) {
    vek::log::error::Log(
        kLogContext,
        "control handler raised " + base::Error_Text(std::current_exception()));
  }
}

void Deliver(Dispatch& d, DWORD control) {
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard lock(d.mu);
    handler = d.handler;
    if (handler == nullptr) {
      // Interrogating a service without a handler has nothing to report.
      if (control == kServiceControlStop) d.stop_waiting = true;
      return;
    }
  }
  Call_Handler(handler, control);
}

int Exit_Status_Of(const Dispatch& d) {
  if (d.main_failed || !d.reported || d.last.CurrentState != kServiceStopped) {
    return 1;
  }
  if (d.last.Win32ExitCode == 0) return 0;
  DWORD code = d.last.Win32ExitCode == kErrorServiceSpecificError
                   ? d.last.ServiceSpecificExitCode
                   : d.last.Win32ExitCode;
  return code >= 1 && code <= 255 ? static_cast<int>(code) : 1;
}

void Fail_Dispatch(DWORD error) {
  Dispatch& d = State();
  std::lock_guard lock(d.mu);
  if (!d.active) d.exit_status = 1;
  SetLastError(error);
}

// Blocks the control signals in the calling thread and routes them to a
// signalfd for the time of one dispatch; undoes all of it when destroyed.
// One thread only.
class Signal_Routing {
 public:
  Signal_Routing() {
    sigset_t set = Control_Signals();
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    fd_ = Fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    dispatcher_thread.store(pthread_self());
    struct sigaction forward {};
    forward.sa_handler = Forward_Signal;
    forward.sa_mask = set;
    forward.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &forward, &old_actions_[i]);
    }
    forwarding.store(true);
  }
  ~Signal_Routing() {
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

  const Fd& Signals() const { return fd_; }

 private:
  sigset_t old_mask_;
  struct sigaction old_actions_[std::size(kSignals)];
  Fd fd_;
};

void Dispatch_Controls(Dispatch& d, const Fd& signals) noexcept {
  pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {d.wake.Get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // nothing left to wait on: the caller joins the service
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signals.Get(), &info, sizeof info) == sizeof info) {
        Deliver(d, Control_Of(info.ssi_signo));
      }
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(d.wake.Get(), &count, sizeof count);
      LPHANDLER_FUNCTION handler = nullptr;
      {
        std::lock_guard lock(d.mu);
        if (d.main_done) return;
        if (d.handler != nullptr && d.stop_waiting) {
          d.stop_waiting = false;
          handler = d.handler;
        }
      }
      if (handler != nullptr) Call_Handler(handler, kServiceControlStop);
    }
  }
}

}  // namespace

bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  std::optional<notify::Address> address;
  if (socket_name != nullptr) address = notify::Parse_Address(socket_name);
  if (!address) {
    Fail_Dispatch(kErrorFailedServiceControllerConnect);
    return false;
  }
  if (table == nullptr || table[0].Service_Name == nullptr ||
      table[0].Service_Proc == nullptr ||
      (table[1].Service_Name != nullptr && table[1].Service_Proc != nullptr)) {
    Fail_Dispatch(kErrorInvalidParameter);
    return false;
  }
  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  {
    // Reachable now; each report is sent to the address again, so a service
    // manager that re-creates its socket is still found.
    Fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid() || !probe.Valid() ||
        ::connect(probe.Get(),
                  reinterpret_cast<const sockaddr*>(&address->address),
                  address->length) != 0) {
      Fail_Dispatch(kErrorFailedServiceControllerConnect);
      return false;
    }
  }
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    Fail_Dispatch(kErrorGenFailure);
    return false;
  }

  Dispatch& d = State();
  std::string name = table[0].Service_Name;
  LPSERVICE_MAIN_FUNCTIONA service_main = table[0].Service_Proc;
  {
    std::lock_guard lock(d.mu);
    if (d.active) {
      SetLastError(kErrorServiceAlreadyRunning);
      return false;
    }
    d.active = true;
    d.service_name = name;
    d.handle = d.next_handle++;
    if (d.next_handle == 0) d.next_handle = 1;
    d.handler = nullptr;
    d.stop_waiting = false;
    d.main_done = false;
    d.main_failed = false;
    d.socket = std::move(socket);
    d.address = *address;
    d.wake = std::move(wake);
    d.reported = false;
    d.last = SERVICE_STATUS{};
  }

  bool started = false;
  {
    Signal_Routing routing;
    if (routing.Signals().Valid()) {
      std::optional<std::thread> service;
      try {
        service.emplace([&d, &name, service_main] {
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
          std::lock_guard lock(d.mu);
          d.main_done = true;
          d.main_failed = failed;
          Wake(d);
        });
      } catch (const std::system_error&) {
        // No thread: the dispatch fails below.
      }
      if (service) {
        started = true;
        Dispatch_Controls(d, routing.Signals());
        service->join();
      }
    }
  }

  std::lock_guard lock(d.mu);
  d.active = false;
  d.handle = 0;
  d.handler = nullptr;
  d.socket.Reset();
  d.wake.Reset();
  if (!started) {
    d.exit_status = 1;
    SetLastError(kErrorGenFailure);
    return false;
  }
  d.exit_status = Exit_Status_Of(d);
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* service_name,
                                                  LPHANDLER_FUNCTION handler) {
  if (service_name == nullptr || handler == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  Dispatch& d = State();
  std::lock_guard lock(d.mu);
  if (!d.active || d.service_name != service_name) {
    SetLastError(kErrorServiceNotInExe);
    return 0;
  }
  d.handler = handler;
  Wake(d);
  return d.handle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle,
                      const SERVICE_STATUS* status) {
  if (status == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  Dispatch& d = State();
  // Reports from the service thread and the handler go out one at a time,
  // and never after the dispatch closed the socket.
  std::lock_guard lock(d.mu);
  if (!d.active || handle == 0 || handle != d.handle || d.handler == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::string text = notify::Report_Text(*status);
  if (text.empty()) {
    SetLastError(kErrorInvalidData);
    return false;
  }
  ssize_t sent;
  do {
    sent = ::sendto(d.socket.Get(), text.data(), text.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&d.address.address),
                    d.address.length);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(text.size())) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return false;
  }
  d.reported = true;
  d.last = *status;
  return true;
}

int Dispatcher_Exit_Status() {
  Dispatch& d = State();
  std::lock_guard lock(d.mu);
  return d.exit_status;
}

}  // namespace win32
