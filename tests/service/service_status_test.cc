/*
 * Tests the status module, which keeps a service's status record and reports each change as a
 * notify datagram. Create fills the record from a handle and flags. The map functions translate
 * between execution states and service states. Set, Set_Pending, Checkpoint, Pend_Complete and
 * Set_Stopped update the record and then send a datagram to the socket named by NOTIFY_SOCKET.
 * With_Service supplies that socket, and a handle registered inside a dispatch, to each test body.
 * Several tests run their reports in sequence on one record, so each expected value depends on the
 * steps before it.
 */
#include "service/service_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "service/service.h"
#include "support/log_capture.h"
#include "tests/service/test_support.h"

namespace {

using namespace std::chrono_literals;
using service::Service_State;
using service::status::Execution_State;
using service::status::Instance;
using win32_test::Control_Recorder;
using win32_test::Dispatch;
using win32_test::Notify_Socket;
using win32_test::Scoped_Env;

constexpr char kName[] = "Status Test";

// Runs `body` with a registered handler's status handle inside a dispatch
// whose notify socket is `socket`.
void With_Service(
    Notify_Socket& socket,
    const std::function<void(service::Service_Status_Handle)>& body) {
  ASSERT_TRUE(socket.Valid());
  // The reports find the socket through this variable, so it must be set before Dispatch starts
  // and stay set until the body returns.
  Scoped_Env env("NOTIFY_SOCKET", socket.Name());
  bool ran = false;
  EXPECT_TRUE(Dispatch(kName, [&](win32::DWORD, char**) {
    service::Service_Status_Handle handle =
        service::Register(&Control_Recorder::Handler, kName);
    // A failing ASSERT here returns only from the lambda; the later EXPECT_TRUE(ran) then catches
    // a body that never ran.
    ASSERT_NE(handle, 0u);
    ran = true;
    body(handle);
  }));
  EXPECT_TRUE(ran);
}

TEST(ServiceStatusTest, CreateSetsAcceptedControls) {
  struct Case {
    // The cases fix the bits of ControlsAccepted: stopable alone gives 1, pausable alone 2,
    // shutdown alone 4, and all three 7. Interactive adds nothing, as the rows giving 1 and 0
    // show.
    bool interactive, pausable, shutdown, stopable;
    win32::DWORD accepted;
  } cases[] = {
      {false, false, false, true, 1}, {true, false, false, true, 1},
      {false, true, true, true, 7},   {false, true, false, false, 2},
      {false, false, true, false, 4}, {true, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.interactive << c.pausable << c.shutdown << c.stopable);
    Instance status = service::status::Create(42, c.interactive, c.pausable,
                                              c.shutdown, c.stopable);
    EXPECT_EQ(status.Handle, 42u);
    EXPECT_EQ(status.Values.ControlsAccepted, c.accepted);
    // Interactivity is tested through the 0x100 bit of ServiceType only, so the other type bits
    // are left to the table test.
    EXPECT_EQ((status.Values.ServiceType & 0x100) != 0, c.interactive);
    // A new record starts at 1, the STOPPED value, with zero exit codes, check point and hint.
    EXPECT_EQ(status.Values.CurrentState, 1u);
    EXPECT_EQ(status.Values.Win32ExitCode, 0u);
    EXPECT_EQ(status.Values.ServiceSpecificExitCode, 0u);
    EXPECT_EQ(status.Values.CheckPoint, 0u);
    EXPECT_EQ(status.Values.WaitHint, 0u);
  }
}

TEST(ServiceStatusTest, MapsBetweenExecutionAndServiceStates) {
  struct Case {
    Execution_State execution;
    Service_State completed, pending;
  } cases[] = {
      {Execution_State::Stopped_State, Service_State::STOPPED,
       Service_State::STOP_PENDING},
      {Execution_State::Start_State, Service_State::RUNNING,
       Service_State::START_PENDING},
      {Execution_State::Run_State, Service_State::RUNNING,
       Service_State::CONTINUE_PENDING},
      {Execution_State::Pause_State, Service_State::PAUSED,
       Service_State::PAUSE_PENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.execution));
    EXPECT_EQ(service::status::Completed_State_Map(c.execution), c.completed);
    EXPECT_EQ(service::status::Pending_State_Map(c.execution), c.pending);
    // Each pending state maps back to a single execution state. RUNNING is the completed state of
    // both Start_State and Run_State, so its reverse below can give only one of them, Run_State.
    EXPECT_EQ(service::status::Reverse_Map(c.pending), c.execution);
  }
  EXPECT_EQ(service::status::Reverse_Map(Service_State::STOPPED),
            Execution_State::Stopped_State);
  EXPECT_EQ(service::status::Reverse_Map(Service_State::RUNNING),
            Execution_State::Run_State);
  EXPECT_EQ(service::status::Reverse_Map(Service_State::PAUSED),
            Execution_State::Pause_State);
}

// One service run through a sequence of reports; each step's record and
// datagram.
TEST(ServiceStatusTest, ReportsSendTheirDatagrams) {
  struct Step {
    const char* what;
    std::function<void(Instance&)> report;
    // The CurrentState numbers pair with the datagrams: 1 STOPPED, 2 START_PENDING, 3
    // STOP_PENDING, 4 RUNNING, 5 CONTINUE_PENDING, 6 PAUSE_PENDING, 7 PAUSED.
    win32::DWORD state, wait_hint, check_point;
    const char* datagram;
  } steps[] = {
      {"Set Start_State reports RUNNING",
       [](Instance& instance) {
         service::status::Set(instance, Execution_State::Start_State);
       },
       4, 0, 0, "READY=1\nSTATUS=RUNNING"},
      {"Set_Pending Run_State 1.5 s",
       [](Instance& instance) {
         // Set_Pending resets the check point to 0 and stores the hint in milliseconds. The
         // datagram gives the hint in microseconds: 1500 ms becomes 1500000.
         service::status::Set_Pending(instance, Execution_State::Run_State,
                                      1500ms);
       },
       5, 1500, 0, "STATUS=CONTINUE_PENDING\nEXTEND_TIMEOUT_USEC=1500000"},
      {"Checkpoint rounds half a millisecond up",
       [](Instance& instance) {
         // Checkpoint raises the check point by one and sets a new hint. 2500500 us is 2500.5 ms,
         // which rounds up to 2501 ms and is sent as 2501000 us.
         service::status::Checkpoint(instance, 2500500us);
       },
       5, 2501, 1, "STATUS=CONTINUE_PENDING\nEXTEND_TIMEOUT_USEC=2501000"},
      {"Checkpoint rounds below half down",
       [](Instance& instance) {
         // 2499999 ns is 2.499999 ms, which rounds down to 2 ms; the check point goes from 1 to 2.
         service::status::Checkpoint(instance, 2499999ns);
       },
       5, 2, 2, "STATUS=CONTINUE_PENDING\nEXTEND_TIMEOUT_USEC=2000"},
      {"Set keeps check point and hint",
       [](Instance& instance) {
         service::status::Set(instance, Execution_State::Run_State);
       },
       4, 2, 2, "READY=1\nSTATUS=RUNNING"},
      {"Set_Pending Pause_State without hint",
       [](Instance& instance) {
         // With a zero hint, the EXTEND_TIMEOUT_USEC field is left out of the datagram altogether.
         service::status::Set_Pending(instance, Execution_State::Pause_State,
                                      0s);
       },
       6, 0, 0, "STATUS=PAUSE_PENDING"},
      {"Pend_Complete from PAUSE_PENDING",
       [](Instance& instance) { service::status::Pend_Complete(instance); }, 7,
       0, 0, "STATUS=PAUSED"},
      {"Set_Pending Stopped_State",
       [](Instance& instance) {
         // A pending stop is the only report here that adds STOPPING=1.
         service::status::Set_Pending(instance, Execution_State::Stopped_State,
                                      2s);
       },
       3, 2000, 0,
       "STOPPING=1\nSTATUS=STOP_PENDING\nEXTEND_TIMEOUT_USEC=2000000"},
      // The stop was announced with STOP_PENDING.
      {"Pend_Complete from STOP_PENDING",
       [](Instance& instance) { service::status::Pend_Complete(instance); }, 1,
       2000, 0, "STATUS=STOPPED"},
      {"Set_Pending Start_State",
       [](Instance& instance) {
         service::status::Set_Pending(instance, Execution_State::Start_State,
                                      10ms);
       },
       2, 10, 0, "STATUS=START_PENDING\nEXTEND_TIMEOUT_USEC=10000"},
      {"Pend_Complete from START_PENDING",
       [](Instance& instance) { service::status::Pend_Complete(instance); }, 4,
       10, 0, "READY=1\nSTATUS=RUNNING"},
  };
  Notify_Socket socket;
  // All steps share one record, so each row's expected state, hint and check point follow from the
  // row before it.
  With_Service(socket, [&](service::Service_Status_Handle handle) {
    Instance status = service::status::Create(handle, true, true, true, true);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.report(status);
      EXPECT_EQ(status.Values.CurrentState, step.state);
      EXPECT_EQ(status.Values.WaitHint, step.wait_hint);
      EXPECT_EQ(status.Values.CheckPoint, step.check_point);
      EXPECT_EQ(socket.Receive(), step.datagram);
    }
    // STOPPING=1 was already sent with STOP_PENDING, so this stopped report omits it.
    service::status::Set_Stopped(status, 1066, 42);
    EXPECT_EQ(status.Values.CurrentState, 1u);
    EXPECT_EQ(status.Values.Win32ExitCode, 1066u);
    EXPECT_EQ(status.Values.ServiceSpecificExitCode, 42u);
    EXPECT_EQ(socket.Receive(), "STATUS=STOPPED");
  });
  // The service-specific code 42 given to Set_Stopped becomes the dispatcher's exit status.
  EXPECT_EQ(win32::Dispatcher_Exit_Status(), 42);
}

TEST(ServiceStatusTest, RefusedReportRaisesAndKeepsTheValues) {
  struct Case {
    std::function<void(Instance&)> report;
    const char* message;
    win32::DWORD state;
  } cases[] = {
      {[](Instance& instance) {
         service::status::Set(instance, Execution_State::Run_State);
       },
       "service-status:136", 4},
      {[](Instance& instance) {
         service::status::Set_Pending(instance, Execution_State::Pause_State,
                                      1s);
       },
       "service-status:160", 6},
      {[](Instance& instance) { service::status::Checkpoint(instance, 1s); },
       "service-status:182", 6},
      {[](Instance& instance) { service::status::Pend_Complete(instance); },
       "service-status:200", 7},
      {[](Instance& instance) { service::status::Set_Stopped(instance, 5, 6); },
       "service-status:223", 1},
  };
  Notify_Socket socket;
  With_Service(socket, [&](service::Service_Status_Handle handle) {
    // With the socket closed, every report fails to send, and the failures can be observed one by
    // one.
    socket.Close();
    // Create does no reporting, so it succeeds on the closed socket.
    Instance status = service::status::Create(handle, false, true, false, true);
    // Each case starts from the record the previous case left. The expected states show that the
    // record takes the new values even though the report raised.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      try {
        c.report(status);
        ADD_FAILURE() << "no exception";
      } catch (const service::status::Error& error) {
        EXPECT_EQ(error.Name(), "SERVICE.STATUS.ERROR");
        // Each report function raises its own fixed message, which tells the failing call apart.
        EXPECT_EQ(error.Message(), c.message);
      }
      EXPECT_EQ(status.Values.CurrentState, c.state);
    }
    EXPECT_EQ(win32::GetLastError(),
              win32::kErrorFailedServiceControllerConnect);
  });
  // The stopped report never reached the manager.
  EXPECT_EQ(win32::Dispatcher_Exit_Status(), 1);
}

TEST(ServiceStatusTest, ReportWithoutRegisteredHandleIsRefused) {
  test_support::Log_Capture log;
  // Handle 0 was never returned by a registration, so the report fails with the invalid-handle
  // error and logs the failed call.
  Instance status = service::status::Create(0, false, false, false, true);
  EXPECT_THROW(service::status::Set(status, Execution_State::Run_State),
               service::status::Error);
  EXPECT_EQ(win32::GetLastError(), win32::kErrorInvalidHandle);
  EXPECT_NE(log.Text().find("ERROR - [service-status] SetServiceStatus failed: "
                            "error 6 ERROR_INVALID_HANDLE\n"),
            std::string::npos)
      << log.Text();
}

TEST(ServiceStatusTest, WaitHintOutOfRange) {
  Instance status = service::status::Create(0, false, false, false, true);
  // A negative hint is rejected before anything is sent.
  EXPECT_THROW(
      service::status::Set_Pending(status, Execution_State::Run_State, -1ms),
      base::Constraint_Error);
  // 0x100000000 ms is 2^32 ms, one more than a 32-bit DWORD holds.
  EXPECT_THROW(service::status::Checkpoint(
                   status, std::chrono::milliseconds(0x100000000LL)),
               base::Constraint_Error);
  // Both rejections leave the record as Create made it.
  EXPECT_EQ(status.Values.CurrentState, 1u);
  EXPECT_EQ(status.Values.CheckPoint, 0u);
}

}  // namespace
