/*
 * Tests the systemd-backed service dispatcher by pointing NOTIFY_SOCKET at a value through
 * Scoped_Env, running a service main through Dispatch or StartServiceCtrlDispatcherA, and then
 * checking GetLastError, Dispatcher_Exit_Status and the datagrams pending on a Notify_Socket.
 * Control handlers are registered from inside the service main. The Control_Recorder singleton
 * collects each control and the thread it ran on, and SetUp clears it so every test starts empty.
 * Signals are sent to the process or to one thread, and the tests check which controls they become
 * and when. TearDown checks that the test thread's mask no longer blocks SIGTERM or SIGUSR1 once
 * the dispatch has returned.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "service/systemd/service_manager.h"
#include "tests/service/test_support.h"

namespace {

using namespace std::chrono_literals;
using win32_test::Control_Recorder;
using win32_test::Dispatch;
using win32_test::Notify_Socket;
using win32_test::Scoped_Env;

// Used as the service name in every table and handler registration, and expected back as argv[0]
// in the service main.
constexpr char kName[] = "Dispatcher Test";

// Passing a null new set only reads the mask, and only the calling thread's mask, so the answer
// depends on which thread calls it: the service main or the test thread in TearDown.
bool Blocked_Here(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

// Waits until no signal of the set is pending for the process any more.
bool Wait_Not_Pending(int signal_number) {
  // The ten-second limit turns a dispatcher that never takes the signal into a failed assertion
  // instead of a hung test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    sigset_t pending;
    // sigpending reports signals pending for this thread or for the whole process, so a signal
    // counts as taken only once some thread has accepted it.
    sigpending(&pending);
    if (!sigismember(&pending, signal_number)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

// Each test gets its own socket_, and NOTIFY_SOCKET is pointed at its Name so reports can be read
// back with Pending.
class DispatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(socket_.Valid());
    Control_Recorder::Instance().Clear();
  }
  void TearDown() override {
    // The caller's mask is back as it was.
    EXPECT_FALSE(Blocked_Here(SIGTERM));
    EXPECT_FALSE(Blocked_Here(SIGUSR1));
  }
  Notify_Socket socket_;
};

// Covers an unset variable, an empty value, a relative path, a bare "@", a vsock form, a path in a
// missing directory and an abstract name with no listener. Each must fail before the service main
// runs, with the connect error and exit status 1.
TEST_F(DispatcherTest, FailsAtOnceWithoutANotifySocket) {
  std::optional<std::string> names[] = {
      std::nullopt,
      "",
      "relative/notify",
      "@",
      "vsock:2:99",
      "/nonexistent-dir/notify",
      "@win32_test.nobody.listens",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name.value_or("(unset)"));
    Scoped_Env env("NOTIFY_SOCKET", name);
    bool ran = false;
    // ran stays false only if the service main was never entered.
    EXPECT_FALSE(Dispatch(kName, [&](win32::DWORD, char**) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(win32::GetLastError(),
              win32::kErrorFailedServiceControllerConnect);
    EXPECT_EQ(win32::Dispatcher_Exit_Status(), 1);
  }
}

// The tables are a null pointer, a table holding only the terminator, two services, and one entry
// without a procedure. Each is rejected with kErrorInvalidParameter.
TEST_F(DispatcherTest, RefusesTablesWithoutExactlyOneService) {
  Scoped_Env env("NOTIFY_SOCKET", socket_.Name());
  auto main = [](win32::DWORD, char**) {};
  win32::SERVICE_TABLE_ENTRYA empty[] = {{}};
  win32::SERVICE_TABLE_ENTRYA two[] = {{"a", main}, {"b", main}, {}};
  win32::SERVICE_TABLE_ENTRYA no_proc[] = {{"a", nullptr}, {}};
  for (const win32::SERVICE_TABLE_ENTRYA* table :
       {static_cast<const win32::SERVICE_TABLE_ENTRYA*>(nullptr),
        static_cast<const win32::SERVICE_TABLE_ENTRYA*>(empty),
        static_cast<const win32::SERVICE_TABLE_ENTRYA*>(two),
        static_cast<const win32::SERVICE_TABLE_ENTRYA*>(no_proc)}) {
    EXPECT_FALSE(win32::StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidParameter);
  }
}

// The main must run on a thread other than the caller's, with argc 1, argv[0] set to the service
// name and argv null-terminated.
TEST_F(DispatcherTest, RunsTheServiceMainOnItsOwnThreadUntilItReturns) {
  Scoped_Env env("NOTIFY_SOCKET", socket_.Name());
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id service_thread;
  std::string argument;
  win32::DWORD count = 0;
  bool blocked = false;
  EXPECT_TRUE(Dispatch(kName, [&](win32::DWORD argc, char** argv) {
    service_thread = std::this_thread::get_id();
    count = argc;
    argument = argv[0];
    EXPECT_EQ(argv[1], nullptr);
    // All three signals are expected to be blocked on the service thread itself, so a
    // process-directed kill is not taken there.
    blocked =
        Blocked_Here(SIGTERM) && Blocked_Here(SIGINT) && Blocked_Here(SIGUSR1);
  }));
  EXPECT_NE(service_thread, caller);
  EXPECT_NE(service_thread, std::thread::id());
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(argument, kName);
  EXPECT_TRUE(blocked);
  // Nothing was reported, so the service did not end as a service should.
  EXPECT_EQ(win32::Dispatcher_Exit_Status(), 1);
}

// SIGUSR1 maps to interrogate, and both SIGTERM and SIGINT map to stop. The handler runs on the
// thread that called Dispatch, which here is the test thread.
TEST_F(DispatcherTest, SignalsBecomeControlsOnTheDispatcherThread) {
  Scoped_Env env("NOTIFY_SOCKET", socket_.Name());
  Control_Recorder& recorder = Control_Recorder::Instance();
  EXPECT_TRUE(Dispatch(kName, [&](win32::DWORD, char**) {
    ASSERT_NE(
        win32::RegisterServiceCtrlHandlerA(kName, &Control_Recorder::Handler),
        0u);
    int signals[] = {SIGUSR1, SIGTERM, SIGINT};
    for (std::size_t i = 0; i < std::size(signals); ++i) {
      // Waiting for count i + 1 before sending the next signal keeps the recorded order the same
      // as the sending order. Pending signals of different numbers need not be taken in the order
      // they were sent.
      kill(getpid(), signals[i]);
      ASSERT_TRUE(recorder.Wait_For(i + 1)) << signals[i];
    }
  }));
  EXPECT_EQ(recorder.Controls(),
            (std::vector<win32::DWORD>{win32::kServiceControlInterrogate,
                                       win32::kServiceControlStop,
                                       win32::kServiceControlStop}));
  for (std::thread::id id : recorder.Threads()) {
    EXPECT_EQ(id, std::this_thread::get_id());
  }
}

TEST_F(DispatcherTest, SignalToAnEarlierThreadReachesTheHandler) {
  // This thread exists before the dispatch, so its mask lets the signals in.
  std::mutex mu;
  std::condition_variable done_changed;
  bool done = false;
  // This thread only waits for done, so it stays alive while it is the target of pthread_kill.
  std::thread earlier([&] {
    std::unique_lock lock(mu);
    done_changed.wait(lock, [&] { return done; });
  });
  pthread_t target = earlier.native_handle();
  Scoped_Env env("NOTIFY_SOCKET", socket_.Name());
  Control_Recorder& recorder = Control_Recorder::Instance();
  EXPECT_TRUE(Dispatch(kName, [&](win32::DWORD, char**) {
    ASSERT_NE(
        win32::RegisterServiceCtrlHandlerA(kName, &Control_Recorder::Handler),
        0u);
    // The signal is aimed at that one thread rather than the process, and the handler must still
    // receive it as a stop.
    pthread_kill(target, SIGTERM);
    EXPECT_TRUE(recorder.Wait_For(1));
  }));
  {
    std::lock_guard lock(mu);
    done = true;
  }
  done_changed.notify_all();
  earlier.join();
  EXPECT_EQ(recorder.Controls(),
            std::vector<win32::DWORD>{win32::kServiceControlStop});
}

// Signals taken before any handler is registered: the interrogate is dropped and the stop is held,
// then delivered once a handler registers.
TEST_F(DispatcherTest, StopBeforeTheHandlerIsDeliveredOnceRegistered) {
  Scoped_Env env("NOTIFY_SOCKET", socket_.Name());
  Control_Recorder& recorder = Control_Recorder::Instance();
  EXPECT_TRUE(Dispatch(kName, [&](win32::DWORD, char**) {
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGTERM);
    // The dispatcher has taken both before any handler exists.
    ASSERT_TRUE(Wait_Not_Pending(SIGTERM));
    ASSERT_TRUE(Wait_Not_Pending(SIGUSR1));
    ASSERT_NE(
        win32::RegisterServiceCtrlHandlerA(kName, &Control_Recorder::Handler),
        0u);
    EXPECT_TRUE(recorder.Wait_For(1));
  }));
  // The interrogation had nobody to answer it; the stop waited.
  EXPECT_EQ(recorder.Controls(),
            std::vector<win32::DWORD>{win32::kServiceControlStop});
}

// Records the control before throwing, so the recorder still counts each delivery.
void Raising_Handler(win32::DWORD control) {
  Control_Recorder::Handler(control);
  throw std::runtime_error("handler failed");
}

// The second SIGUSR1 shows delivery continues after a handler throws. The throwing service main
// still lets Dispatch return true, but with exit status 1 because no stop was reported.
TEST_F(DispatcherTest, ExceptionsAreLoggedNotFatal) {
  Scoped_Env env("NOTIFY_SOCKET", socket_.Name());
  Control_Recorder& recorder = Control_Recorder::Instance();
  EXPECT_TRUE(Dispatch(kName, [&](win32::DWORD, char**) {
    win32::RegisterServiceCtrlHandlerA(kName, &Raising_Handler);
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(recorder.Wait_For(1));
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(recorder.Wait_For(2));
    throw std::runtime_error("service main failed");
  }));
  EXPECT_EQ(win32::Dispatcher_Exit_Status(), 1);
}

// Registration outside a dispatch or under another name fails with kErrorServiceNotInExe, and a
// null handler returns 0. The test also checks bad states, bad handles, a null status, a nested
// dispatch, the final stop report and the handle's death after the dispatch.
TEST_F(DispatcherTest, HandlesBelongToTheRunningService) {
  Scoped_Env env("NOTIFY_SOCKET", socket_.Name());
  EXPECT_EQ(
      win32::RegisterServiceCtrlHandlerA(kName, &Control_Recorder::Handler),
      0u);
  EXPECT_EQ(win32::GetLastError(), win32::kErrorServiceNotInExe);
  win32::SERVICE_STATUS_HANDLE handle = 0;
  EXPECT_TRUE(Dispatch(kName, [&](win32::DWORD, char**) {
    EXPECT_EQ(win32::RegisterServiceCtrlHandlerA("Other Service",
                                                 &Control_Recorder::Handler),
              0u);
    EXPECT_EQ(win32::GetLastError(), win32::kErrorServiceNotInExe);
    EXPECT_EQ(win32::RegisterServiceCtrlHandlerA(kName, nullptr), 0u);
    handle =
        win32::RegisterServiceCtrlHandlerA(kName, &Control_Recorder::Handler);
    ASSERT_NE(handle, 0u);
    win32::SERVICE_STATUS status;
    // 0 and 8 lie just outside states 1 to 7, the range StateNamesRoundTrip checks.
    for (win32::DWORD bad : {0u, 8u}) {
      status.CurrentState = bad;
      EXPECT_FALSE(win32::SetServiceStatus(handle, &status));
      EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidData);
    }
    status.CurrentState = win32::kServiceRunning;
    // handle + 1 is never a registered handle, so it must be rejected as invalid.
    EXPECT_FALSE(win32::SetServiceStatus(handle + 1, &status));
    EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidHandle);
    EXPECT_FALSE(win32::SetServiceStatus(handle, nullptr));
    // A second dispatch while this one runs.
    win32::SERVICE_TABLE_ENTRYA table[] = {{kName, win32_test::Body_Main}, {}};
    EXPECT_FALSE(win32::StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(win32::GetLastError(), win32::kErrorServiceAlreadyRunning);
    status.CurrentState = win32::kServiceStopped;
    EXPECT_TRUE(win32::SetServiceStatus(handle, &status));
  }));
  // Only the stop report reaches the socket. None of the rejected calls sent anything.
  EXPECT_EQ(socket_.Pending(),
            std::vector<std::string>{"STOPPING=1\nSTATUS=STOPPED"});
  EXPECT_EQ(win32::Dispatcher_Exit_Status(), 0);
  // The handle died with its dispatch.
  win32::SERVICE_STATUS status;
  EXPECT_FALSE(win32::SetServiceStatus(handle, &status));
  EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidHandle);
}

// Notify_Socket(true) listens on an abstract name, and a running report must arrive there as the
// same text Report_Text gives.
TEST_F(DispatcherTest, ReportsReachAnAbstractSocket) {
  Notify_Socket abstract(true);
  ASSERT_TRUE(abstract.Valid());
  Scoped_Env env("NOTIFY_SOCKET", abstract.Name());
  EXPECT_TRUE(Dispatch(kName, [&](win32::DWORD, char**) {
    win32::SERVICE_STATUS_HANDLE handle =
        win32::RegisterServiceCtrlHandlerA(kName, &Control_Recorder::Handler);
    win32::SERVICE_STATUS status;
    status.CurrentState = win32::kServiceRunning;
    EXPECT_TRUE(win32::SetServiceStatus(handle, &status));
    EXPECT_EQ(abstract.Receive(), "READY=1\nSTATUS=RUNNING");
  }));
}

// With Win32ExitCode 0 the exit status is 0 whatever the specific code is, and another code is
// used as it stands. With 1066 the specific code is used instead. Values outside 1 to 255, such as
// 300, 0 or 1063, and any last report other than stopped give 1.
TEST_F(DispatcherTest, ExitStatusFollowsTheLastReport) {
  struct Case {
    const char* what;
    win32::DWORD state, exit_code, specific_code;
    int exit_status;
  } cases[] = {
      {"stopped cleanly", win32::kServiceStopped, 0, 0, 0},
      {"stopped cleanly, specific code ignored", win32::kServiceStopped, 0, 9,
       0},
      {"stopped with a code", win32::kServiceStopped, 5, 0, 5},
      {"service-specific code", win32::kServiceStopped, 1066, 7, 7},
      {"service-specific code too large", win32::kServiceStopped, 1066, 300, 1},
      {"service-specific code 0", win32::kServiceStopped, 1066, 0, 1},
      {"code too large", win32::kServiceStopped, 1063, 0, 1},
      {"last report running", win32::kServiceRunning, 0, 0, 1},
      {"last report stop pending", win32::kServiceStopPending, 0, 0, 1},
  };
  Scoped_Env env("NOTIFY_SOCKET", socket_.Name());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(Dispatch(kName, [&](win32::DWORD, char**) {
      win32::SERVICE_STATUS_HANDLE handle =
          win32::RegisterServiceCtrlHandlerA(kName, &Control_Recorder::Handler);
      win32::SERVICE_STATUS status;
      status.CurrentState = c.state;
      status.Win32ExitCode = c.exit_code;
      status.ServiceSpecificExitCode = c.specific_code;
      EXPECT_TRUE(win32::SetServiceStatus(handle, &status));
    }));
    EXPECT_EQ(win32::Dispatcher_Exit_Status(), c.exit_status);
    // Drains this case's report so the next case starts with nothing pending.
    socket_.Pending();
  }
}

}  // namespace
