#ifndef SERVICE_SYSTEMD_SERVICE_MANAGER_H_
#define SERVICE_SYSTEMD_SERVICE_MANAGER_H_

#include <cstdint>

// The service-manager layer: the calls a program hosting or managing services
// makes, carried out by the Linux service manager (systemd).
//
// Service side. A program is a service when the service manager started it
// with NOTIFY_SOCKET naming its notify socket. Status reports become notify
// datagrams: RUNNING sends "READY=1", the first STOP_PENDING or STOPPED of a
// dispatch sends "STOPPING=1", every report sends "STATUS=<state name>" (a
// STOPPED or RUNNING report with a reason sends the reason instead), and a
// pending report with a wait hint sends "EXTEND_TIMEOUT_USEC=<hint in
// microseconds>". The service manager's stop (SIGTERM, also SIGINT) becomes the
// stop control and SIGUSR1 the interrogate control.
//
// Client side. Each service is one unit file "<escaped name>.service"
// (Type=notify, ExecStart the binary path) in the system unit directory
// (PELMOR_SYSTEMD_UNIT_DIR overrides it in test builds only); `systemctl`
// (PELMOR_SYSTEMCTL overrides its path in test builds only) is run
// directly, never through a shell.
//
// Failures are reported as on the original platform: a false, null or zero
// result, with the reason in GetLastError() of the calling thread.
// All calls are thread-safe.
namespace win32 {

using DWORD = std::uint32_t;

// 0 means failure.
using SERVICE_STATUS_HANDLE = std::uint32_t;
// Handles of the manager and of services; SC_HANDLE{} means failure.
enum class SC_HANDLE : std::uintptr_t {};
// A lock on the service database; SC_LOCK{} means failure.
enum class SC_LOCK : std::uintptr_t {};
// Only the null module (the running program) is known.
using HMODULE = const void*;

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
  const char* Service_Name = nullptr;
  LPSERVICE_MAIN_FUNCTIONA Service_Proc = nullptr;
};

struct SERVICE_STATUS {
  DWORD ServiceType = 0;
  DWORD CurrentState = 1;  // stopped
  DWORD ControlsAccepted = 0;
  DWORD Win32ExitCode = 0;
  DWORD ServiceSpecificExitCode = 0;
  DWORD CheckPoint = 0;
  DWORD WaitHint = 0;  // milliseconds
};

// Service types.
inline constexpr DWORD kServiceWin32OwnProcess = 0x10;
inline constexpr DWORD kServiceWin32ShareProcess = 0x20;
inline constexpr DWORD kServiceInteractiveProcess = 0x100;

// Service states.
inline constexpr DWORD kServiceStopped = 1;
inline constexpr DWORD kServiceStartPending = 2;
inline constexpr DWORD kServiceStopPending = 3;
inline constexpr DWORD kServiceRunning = 4;
inline constexpr DWORD kServiceContinuePending = 5;
inline constexpr DWORD kServicePausePending = 6;
inline constexpr DWORD kServicePaused = 7;

// Start types; only automatic, demand and disabled apply to services here.
inline constexpr DWORD kServiceBootStart = 0;
inline constexpr DWORD kServiceSystemStart = 1;
inline constexpr DWORD kServiceAutoStart = 2;
inline constexpr DWORD kServiceDemandStart = 3;
inline constexpr DWORD kServiceDisabled = 4;

// Error-control levels (recorded nowhere: the unit has no such setting).
inline constexpr DWORD kServiceErrorIgnore = 0;
inline constexpr DWORD kServiceErrorCritical = 3;

// Control codes and the accepted-controls bits.
inline constexpr DWORD kServiceControlStop = 1;
inline constexpr DWORD kServiceControlPause = 2;
inline constexpr DWORD kServiceControlContinue = 3;
inline constexpr DWORD kServiceControlInterrogate = 4;
inline constexpr DWORD kServiceControlShutdown = 5;
inline constexpr DWORD kServiceAcceptStop = 1;
inline constexpr DWORD kServiceAcceptPauseContinue = 2;
inline constexpr DWORD kServiceAcceptShutdown = 4;

// Access rights of the manager and of services.
inline constexpr DWORD kScManagerCreateService = 0x2;
inline constexpr DWORD kScManagerLock = 0x8;
inline constexpr DWORD kServiceChangeConfig = 0x2;
inline constexpr DWORD kServiceQueryStatus = 0x4;
inline constexpr DWORD kServiceStart = 0x10;
inline constexpr DWORD kServiceStop = 0x20;
inline constexpr DWORD kServicePauseContinue = 0x40;
inline constexpr DWORD kDelete = 0x10000;

// Reasons left in GetLastError().
inline constexpr DWORD kErrorSuccess = 0;
inline constexpr DWORD kErrorAccessDenied = 5;
inline constexpr DWORD kErrorInvalidHandle = 6;
inline constexpr DWORD kErrorInvalidData = 13;
inline constexpr DWORD kErrorGenFailure = 31;
inline constexpr DWORD kErrorInvalidParameter = 87;
inline constexpr DWORD kErrorInsufficientBuffer = 122;
inline constexpr DWORD kErrorInvalidName = 123;
inline constexpr DWORD kErrorModNotFound = 126;
inline constexpr DWORD kErrorInvalidServiceControl = 1052;
inline constexpr DWORD kErrorServiceDatabaseLocked = 1055;
inline constexpr DWORD kErrorServiceAlreadyRunning = 1056;
inline constexpr DWORD kErrorServiceDoesNotExist = 1060;
inline constexpr DWORD kErrorFailedServiceControllerConnect = 1063;
inline constexpr DWORD kErrorDatabaseDoesNotExist = 1065;
inline constexpr DWORD kErrorServiceSpecificError = 1066;
inline constexpr DWORD kErrorInvalidServiceLock = 1071;
inline constexpr DWORD kErrorServiceMarkedForDelete = 1072;
inline constexpr DWORD kErrorServiceExists = 1073;
inline constexpr DWORD kErrorServiceNotInExe = 1083;

DWORD GetLastError();
void SetLastError(DWORD error);
// The symbolic name of a reason above ("ERROR_SERVICE_DOES_NOT_EXIST"), or
// "unknown error" for any other code.
const char* Error_Name(DWORD error);

// ---- Service side ----

// Runs the one service of `table` (entries up to the first empty one, which
// must follow; one unit is one process, so exactly one entry is accepted).
// Fails at once with kErrorFailedServiceControllerConnect unless NOTIFY_SOCKET
// names a notify socket that can be reached: a path ("/...") or an abstract
// name ("@..."). Otherwise blocks SIGTERM, SIGINT and SIGUSR1 in the calling
// thread, runs the service main on a new thread (which inherits the mask) with
// the arguments {service name}, and makes the calling thread the control
// dispatcher: each such signal becomes a control call of the registered
// handler on this thread. A stop that arrives before a handler is registered
// is delivered when one is. Returns true once the service main has returned.
// An exception that escapes the service main or a handler is logged as an
// error line. One dispatch at a time per process.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);

// Registers the control handler of the running service `service_name`.
// Returns 0 outside a dispatch or for another name (kErrorServiceNotInExe).
// The handle is valid until the dispatcher returns.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* service_name,
                                                  LPHANDLER_FUNCTION handler);

// Sends one notify datagram for `status`. False when the handle is not the
// current one, the state is not a service state, or the send fails.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle,
                      const SERVICE_STATUS* status);

// As SetServiceStatus; a STOPPED report with a non-empty `reason` tells the
// service manager why the service stops, a RUNNING one what its operator
// should know (see notify::Report_Text). Our own addition: the original
// platform has no such text.
bool SetServiceStatusWithReason(SERVICE_STATUS_HANDLE handle,
                                const SERVICE_STATUS* status,
                                const char* reason);

// The exit status the process should end with after the last
// StartServiceCtrlDispatcherA call: 0 when its service last reported STOPPED
// with no exit code; that code when it reported one (the service-specific
// code with kErrorServiceSpecificError; codes outside 1..255 give 1); 1 when
// the dispatcher failed, the service main raised, or STOPPED was never
// reported.
int Dispatcher_Exit_Status();

// ---- Client side ----

// The local manager only: `machine_name` and `database_name` must be null or
// empty ("ServicesActive" is accepted as the database).
SC_HANDLE OpenSCManagerA(const char* machine_name, const char* database_name,
                         DWORD desired_access);

// Writes the unit file of a new service and reloads the manager; an automatic
// start type also enables the unit. Needs kScManagerCreateService. Fails with
// kErrorServiceExists when the manager already knows a unit of that name
// (a unit file of ours would override one installed elsewhere). Refuses
// (kErrorInvalidParameter) what the unit cannot express: driver start types,
// a load-order group, relative binary paths, group dependencies and control
// characters. `dependencies` is a list of service names, each ended by NUL,
// the list ended by one more NUL; they become Requires= and After=. A login
// name becomes User=; the password is never stored (services need none).
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* service_name,
                         const char* display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type,
                         DWORD error_control, const char* binary_path_name,
                         const char* load_order_group, const char* dependencies,
                         const char* service_start_name, const char* password);

// Opens the service whose unit file exists (kErrorServiceDoesNotExist).
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* service_name,
                       DWORD desired_access);

// Rewrites the whole unit file with these values (there is no "no change"
// value; null texts mean none) and reloads; the enablement follows the start
// type. Needs kServiceChangeConfig.
bool ChangeServiceConfigA(SC_HANDLE service, DWORD service_type,
                          DWORD start_type, DWORD error_control,
                          const char* binary_path_name,
                          const char* load_order_group,
                          const char* dependencies,
                          const char* service_start_name, const char* password,
                          const char* display_name);

// An exclusive lock on the unit directory, shared with every process using
// this layer (kErrorServiceDatabaseLocked while another holds it). Needs
// kScManagerLock.
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
bool UnlockServiceDatabase(SC_LOCK lock);

// Disables the unit, removes its file and reloads; a running service goes on
// running. Needs kDelete.
bool DeleteService(SC_HANDLE service);

// `systemctl start`, which waits until the service reports READY=1 (or
// fails). Service arguments cannot be passed (argc must be 0). Needs
// kServiceStart.
bool StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);

// Only the stop control can be sent (`systemctl stop`, needs kServiceStop);
// pause and continue (kServicePauseContinue) and every other control fail
// with kErrorInvalidServiceControl. Fills `status` (when not null) with the
// state afterwards.
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// The state from `systemctl show`: the state name of the service's last
// report while its unit is active, else the unit's own state. Needs
// kServiceQueryStatus.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

bool CloseServiceHandle(SC_HANDLE handle);

// ---- Program ----

// The running program's path (/proc/self/exe) into `filename`, truncated to
// size - 1 characters and NUL-terminated. Returns its length, `size` when
// truncated (kErrorInsufficientBuffer), 0 on failure. Only the null module.
DWORD GetModuleFileNameA(HMODULE module, char* filename, DWORD size);

}  // namespace win32

#endif  // SERVICE_SYSTEMD_SERVICE_MANAGER_H_
