/*
 * Keeps one service's status record and reports it through win32::SetServiceStatus. Create builds
 * a record from a handle and flags. Store replaces a record. Set, Set_Pending, Checkpoint,
 * Pend_Complete and Set_Stopped change it and report it while holding the same process-wide mutex,
 * so reports from different threads never interleave. A refused report logs the last error and
 * throws Error with that caller's place tag.
 */
#include "win32/service_status.h"

#include <mutex>

namespace service::status {

namespace {

std::mutex& Report_Lock() {
  static std::mutex lock;
  return lock;
}

// Rounds halves up, so 1,499,999 ns gives 1 ms and 1,500,000 ns gives 2 ms. A negative estimate,
// or one over 0xFFFFFFFF ms, raises Constraint_Error.
std::uint32_t Milliseconds(std::chrono::nanoseconds estimate) {
  std::int64_t ns = estimate.count();
  if (ns < 0) throw base::Constraint_Error("service-status: negative estimate");
  // Halves away from zero.
  std::int64_t ms = ns / 1000000 + (ns % 1000000 >= 500000 ? 1 : 0);
  if (ms > 0xFFFFFFFFLL) {
    throw base::Constraint_Error("service-status: estimate out of range");
  }
  return static_cast<std::uint32_t>(ms);
}

void Report(const Instance& Target, const char* message) {
  if (!win32::SetServiceStatus(Target.Handle, &Target.Values)) {
    Log_Last_Error("service-status", "SetServiceStatus");
    throw Error(message);
  }
}

}  // namespace

// The type is shared-process or own-process as Shared_Process() says. Each true flag adds its
// accepted control to ControlsAccepted.
Instance Create(Service_Status_Handle Handle, bool Interactive, bool Pausable,
                bool Shutdown, bool Stopable) {
  Instance result;
  result.Handle = Handle;
  result.Values.ServiceType = Shared_Process()
                                  ? win32::kServiceWin32ShareProcess
                                  : win32::kServiceWin32OwnProcess;
  if (Interactive)
    result.Values.ServiceType |= win32::kServiceInteractiveProcess;
  if (Pausable)
    result.Values.ControlsAccepted |= win32::kServiceAcceptPauseContinue;
  if (Shutdown) result.Values.ControlsAccepted |= win32::kServiceAcceptShutdown;
  if (Stopable) result.Values.ControlsAccepted |= win32::kServiceAcceptStop;
  return result;
}

void Store(Instance& Target, const Instance& Value) {
  std::lock_guard lock(Report_Lock());
  Target = Value;
}

void Set(Instance& Target, Execution_State New_State) {
  std::lock_guard lock(Report_Lock());
  Target.Values.CurrentState =
      static_cast<std::uint32_t>(Completed_State_Map(New_State));
  Report(Target, "service-status:136");
}

void Set_Pending(Instance& Target, Execution_State New_State,
                 std::chrono::nanoseconds Estimate) {
  // The estimate is converted before the lock is taken, so a bad estimate throws and leaves the
  // record unchanged.
  std::uint32_t hint = Milliseconds(Estimate);
  std::lock_guard lock(Report_Lock());
  Target.Values.CurrentState =
      static_cast<std::uint32_t>(Pending_State_Map(New_State));
  Target.Values.WaitHint = hint;
  // A new pending state restarts the checkpoint count, which each Checkpoint call then raises by
  // one.
  Target.Values.CheckPoint = 0;
  Report(Target, "service-status:160");
}

void Checkpoint(Instance& Target, std::chrono::nanoseconds Estimate) {
  std::uint32_t hint = Milliseconds(Estimate);
  std::lock_guard lock(Report_Lock());
  Target.Values.WaitHint = hint;
  ++Target.Values.CheckPoint;
  Report(Target, "service-status:182");
}

void Pend_Complete(Instance& Target) {
  std::lock_guard lock(Report_Lock());
  std::uint32_t current = Target.Values.CurrentState;
  // The stored state is checked to be within 1 to 7 before it is cast to Service_State, so
  // Reverse_Map only gets values in that range.
  if (current < 1 || current > 7) {
    throw base::Constraint_Error("service-status: state out of range");
  }
  Target.Values.CurrentState = static_cast<std::uint32_t>(
      Completed_State_Map(Reverse_Map(static_cast<Service_State>(current))));
  Report(Target, "service-status:200");
}

void Set_Stopped(Instance& Target, std::uint32_t Exit_Code,
                 std::uint32_t SS_Code) {
  std::lock_guard lock(Report_Lock());
  Target.Values.CurrentState =
      static_cast<std::uint32_t>(Service_State::STOPPED);
  Target.Values.Win32ExitCode = Exit_Code;
  Target.Values.ServiceSpecificExitCode = SS_Code;
  Report(Target, "service-status:223");
}

}  // namespace service::status
