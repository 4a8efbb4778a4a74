#ifndef SERVICE_SERVICE_H_
#define SERVICE_SERVICE_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "base/exception.h"
#include "service/systemd/service_manager.h"

// The table of the program's services, its hand-over to the dispatcher, the
// registration of control handlers, and client procedures that install,
// change, delete, start, stop, pause, continue and query a service by name.
namespace service {

enum class Service_State : std::uint32_t {
  STOPPED = 1,
  START_PENDING = 2,
  STOP_PENDING = 3,
  RUNNING = 4,
  CONTINUE_PENDING = 5,
  PAUSE_PENDING = 6,
  PAUSED = 7,
};

// The service start types.
enum class Startup_Option : std::uint32_t {
  BOOT = 0,
  SYSTEM_STARTUP = 1,
  AUTOMATIC = 2,
  DEMAND = 3,
  DISABLED = 4,
};

// The error-control levels.
enum class Startup_Error_Control : std::uint32_t {
  IGNORE = 0,
  NORMAL = 1,
  SEVERE = 2,
  CRITICAL = 3,
};

using Service_Status = win32::SERVICE_STATUS;
using Service_Status_Handle = win32::SERVICE_STATUS_HANDLE;  // 0: failure
using Service_Main_Pointer = win32::LPSERVICE_MAIN_FUNCTIONA;
using Handler_Routine = win32::LPHANDLER_FUNCTION;
using Service_Table_Entry = win32::SERVICE_TABLE_ENTRYA;

inline constexpr int kMaxServices = 20;
// Room for 20 services and the empty entry that ends the table for the
// dispatcher.
using Service_Table = std::array<Service_Table_Entry, kMaxServices + 1>;

// A service manager call failed; the message is the place of the call
// ("service:123").
BASE_DECLARE_EXCEPTION(Error, "SERVICE.ERROR");

// The registered services; empty at program start. Registration belongs to
// start-up, before Start_Dispatcher; one thread only.
const Service_Table& Service_List();
int Service_List_Length();

// Enters a service in the table with its own copy of name (kept for the
// life of the program). The 21st registration raises base::Constraint_Error.
void Register(Service_Main_Pointer entry_point, std::string_view name);

// Hands the table to the service manager and blocks while the services run;
// returns at once in a program the service manager did not start. False when
// no service ran, the reason in win32::GetLastError()
// (kErrorFailedServiceControllerConnect: not started by the service
// manager). The exit status is left to win32::Dispatcher_Exit_Status().
bool Start_Dispatcher();

// Registers the control handler of the running service name; 0 on failure.
Service_Status_Handle Register(Handler_Routine handler, std::string_view name);

// True when more than one service is registered.
bool Shared_Process();

// Writes the error line "<call> failed: error <code> <name>" with the calling
// thread's win32::GetLastError() under `context`; the service layer calls it
// before it raises for a failed service manager call, so the reason is kept.
void Log_Last_Error(std::string_view context, std::string_view call);

// Client procedures. Each opens the local service manager and (but Create)
// the service, makes its call and closes both; a failed call logs its reason
// (Log_Last_Error) and raises Error.
// dependencies holds service names, each ended by a NUL.
void Create(std::string_view service_name, std::string_view display_name,
            std::string_view binary_path, bool share_process, bool interactive,
            Startup_Option startup, Startup_Error_Control error_control,
            std::string_view load_order_group, std::string_view dependencies,
            std::string_view login_name, std::string_view login_password);
// Under the service database lock.
void Change(std::string_view service_name, std::string_view display_name,
            std::string_view binary_path, bool share_process, bool interactive,
            Startup_Option startup, Startup_Error_Control error_control,
            std::string_view load_order_group, std::string_view dependencies,
            std::string_view login_name, std::string_view login_password);
void Delete(std::string_view service_name);
void Control_Start(std::string_view service_name);
void Control_Stop(std::string_view service_name);
void Control_Pause(std::string_view service_name);
void Control_Continue(std::string_view service_name);
Service_State Get_State(std::string_view service_name);

}  // namespace service

#endif  // SERVICE_SERVICE_H_
