#ifndef SERVICE_SERVICE_STATUS_H_
#define SERVICE_SERVICE_STATUS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "base/exception.h"
#include "service/service.h"

// One service's status record and its reports to the service manager.
// Every operation that changes or reports an instance holds one lock for the
// whole process, so the service thread and the control handler may report
// through the same instance. Thread-safe in that sense; reading the fields
// directly is the caller's business.
namespace service::status {

enum class Execution_State : std::uint8_t {
  Stopped_State = 0,
  Start_State = 1,
  Run_State = 2,
  Pause_State = 3,
};

// The state Set reports: STOPPED, RUNNING, RUNNING, PAUSED.
constexpr Service_State Completed_State_Map(Execution_State state) {
  switch (state) {
    case Execution_State::Stopped_State:
      return Service_State::STOPPED;
    case Execution_State::Start_State:
    case Execution_State::Run_State:
      return Service_State::RUNNING;
    case Execution_State::Pause_State:
      return Service_State::PAUSED;
  }
  return Service_State::STOPPED;
}

// The state Set_Pending reports: STOP_PENDING, START_PENDING,
// CONTINUE_PENDING, PAUSE_PENDING.
constexpr Service_State Pending_State_Map(Execution_State state) {
  switch (state) {
    case Execution_State::Stopped_State:
      return Service_State::STOP_PENDING;
    case Execution_State::Start_State:
      return Service_State::START_PENDING;
    case Execution_State::Run_State:
      return Service_State::CONTINUE_PENDING;
    case Execution_State::Pause_State:
      return Service_State::PAUSE_PENDING;
  }
  return Service_State::STOP_PENDING;
}

// The execution state a service state belongs to.
constexpr Execution_State Reverse_Map(Service_State state) {
  switch (state) {
    case Service_State::STOPPED:
    case Service_State::STOP_PENDING:
      return Execution_State::Stopped_State;
    case Service_State::START_PENDING:
      return Execution_State::Start_State;
    case Service_State::RUNNING:
    case Service_State::CONTINUE_PENDING:
      return Execution_State::Run_State;
    case Service_State::PAUSE_PENDING:
    case Service_State::PAUSED:
      return Execution_State::Pause_State;
  }
  return Execution_State::Stopped_State;
}

struct Instance {
  Service_Status_Handle Handle = 0;
  Service_Status Values;
  bool Stopped_Sent = false;  // a STOPPED report went out
};

// A report was refused; the message names the operation
// ("service-status:136") and the reason is logged before. The instance keeps
// the values it tried to report.
BASE_DECLARE_EXCEPTION(Error, "SERVICE.STATUS.ERROR");

// Own process (0x10), or shared process (0x20) when more than one service
// is registered, plus 0x100 when interactive; accepts pause and continue
// (2), shutdown (4) and stop (1) as asked. Reports nothing.
Instance Create(Service_Status_Handle handle, bool interactive, bool pausable,
                bool shutdown, bool stoppable);

// Sets target to value under the reporting lock, for a record that a control
// handler may already report through.
void Store(Instance& target, const Instance& value);

// Reports the completed state of new_state; check point and wait hint stay.
// A non-empty status is told to the service manager in place of the
// state's name (see win32::notify::Report_Text).
void Set(Instance& target, Execution_State new_state,
         const std::string& status = "");
// Reports the pending state of new_state with the wait hint estimate (in
// milliseconds, rounded; outside 0 .. 2**32-1 ms raises
// base::Constraint_Error) and check point 0.
void Set_Pending(Instance& target, Execution_State new_state,
                 std::chrono::nanoseconds estimate);
// Reports the next check point with a new wait hint.
void Checkpoint(Instance& target, std::chrono::nanoseconds estimate);
// Reports the completed state of the current state's execution state.
void Pend_Complete(Instance& target);
// Reports STOPPED with the exit codes, and with `reason` (why the service
// stops, in words) when it is not empty.
void Set_Stopped(Instance& target, std::uint32_t exit_code,
                 std::uint32_t service_specific_code,
                 const std::string& reason = "");

// True once a STOPPED report of target went out.
bool Has_Reported_Stopped(const Instance& target);

}  // namespace service::status

#endif  // SERVICE_SERVICE_STATUS_H_
