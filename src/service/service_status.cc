/*
 * Builds a service's status record and sends it to the service manager as the state changes. Each
 * operation holds one process-wide mutex around both the change to the record and its report, so
 * reports from the service thread and the control handler do not interleave. Every report goes
 * through Report, which raises Error with the operation's tag when the report is refused and marks
 * the record once a STOPPED report has gone out.
 */
#include "service/service_status.h"

#include <mutex>

namespace service::status {

namespace {

// A function-local static, so the mutex exists at its first use whatever the order of
// initialization.
std::mutex& Report_Lock() {
  static std::mutex lock;
  return lock;
}

// For example, 1,499,999 ns gives 1 ms and 1,500,000 ns gives 2 ms.
std::uint32_t Milliseconds(std::chrono::nanoseconds estimate) {
  std::int64_t nanoseconds = estimate.count();
  if (nanoseconds < 0) {
    throw base::Constraint_Error("service-status: negative estimate");
  }
  // Halves away from zero.
  std::int64_t milliseconds =
      nanoseconds / 1000000 + (nanoseconds % 1000000 >= 500000 ? 1 : 0);
  // 0xFFFFFFFF is the largest value the 32-bit wait hint holds.
  if (milliseconds > 0xFFFFFFFFLL) {
    throw base::Constraint_Error("service-status: estimate out of range");
  }
  return static_cast<std::uint32_t>(milliseconds);
}

// Stopped_Sent is set only after an accepted report, so a refused STOPPED report leaves
// Has_Reported_Stopped false.
void Report(Instance& target, const char* message,
            const std::string& reason = "") {
  if (!win32::SetServiceStatusWithReason(target.Handle, &target.Values,
                                         reason.c_str())) {
    Log_Last_Error("service-status", "SetServiceStatus");
    throw Error(message);
  }
  if (target.Values.CurrentState ==
      static_cast<std::uint32_t>(Service_State::STOPPED)) {
    target.Stopped_Sent = true;
  }
}

}  // namespace

Instance Create(Service_Status_Handle handle, bool interactive, bool pausable,
                bool shutdown, bool stoppable) {
  Instance result;
  result.Handle = handle;
  result.Values.ServiceType = Shared_Process()
                                  ? win32::kServiceWin32ShareProcess
                                  : win32::kServiceWin32OwnProcess;
  if (interactive)
    result.Values.ServiceType |= win32::kServiceInteractiveProcess;
  if (pausable)
    result.Values.ControlsAccepted |= win32::kServiceAcceptPauseContinue;
  if (shutdown) result.Values.ControlsAccepted |= win32::kServiceAcceptShutdown;
  if (stoppable) result.Values.ControlsAccepted |= win32::kServiceAcceptStop;
  return result;
}

void Store(Instance& target, const Instance& value) {
  std::lock_guard lock(Report_Lock());
  target = value;
}

void Set(Instance& target, Execution_State new_state,
         const std::string& status) {
  std::lock_guard lock(Report_Lock());
  target.Values.CurrentState =
      static_cast<std::uint32_t>(Completed_State_Map(new_state));
  Report(target, "service-status:136", status);
}

void Set_Pending(Instance& target, Execution_State new_state,
                 std::chrono::nanoseconds estimate) {
  // The hint is converted before the lock is taken, so an out-of-range estimate raises with the
  // record unchanged.
  std::uint32_t hint = Milliseconds(estimate);
  std::lock_guard lock(Report_Lock());
  target.Values.CurrentState =
      static_cast<std::uint32_t>(Pending_State_Map(new_state));
  target.Values.WaitHint = hint;
  target.Values.CheckPoint = 0;
  Report(target, "service-status:160");
}

void Checkpoint(Instance& target, std::chrono::nanoseconds estimate) {
  // As in Set_Pending, a bad estimate raises before the check point advances.
  std::uint32_t hint = Milliseconds(estimate);
  std::lock_guard lock(Report_Lock());
  target.Values.WaitHint = hint;
  ++target.Values.CheckPoint;
  Report(target, "service-status:182");
}

void Pend_Complete(Instance& target) {
  std::lock_guard lock(Report_Lock());
  std::uint32_t current = target.Values.CurrentState;
  // Checked before the cast. For example, START_PENDING (2) maps to Start_State and so reports
  // RUNNING (4), and PAUSE_PENDING (6) reports PAUSED (7).
  if (current < 1 || current > 7) {
    throw base::Constraint_Error("service-status: state out of range");
  }
  target.Values.CurrentState = static_cast<std::uint32_t>(
      Completed_State_Map(Reverse_Map(static_cast<Service_State>(current))));
  Report(target, "service-status:200");
}

void Set_Stopped(Instance& target, std::uint32_t exit_code,
                 std::uint32_t service_specific_code,
                 const std::string& reason) {
  std::lock_guard lock(Report_Lock());
  target.Values.CurrentState =
      static_cast<std::uint32_t>(Service_State::STOPPED);
  target.Values.Win32ExitCode = exit_code;
  target.Values.ServiceSpecificExitCode = service_specific_code;
  Report(target, "service-status:223", reason);
}

bool Has_Reported_Stopped(const Instance& target) {
  // Read under the lock, since the handler thread may be reporting through the same record.
  std::lock_guard lock(Report_Lock());
  return target.Stopped_Sent;
}

}  // namespace service::status
