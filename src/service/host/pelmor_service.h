// The service "Pelmor Service": moves to the program's directory, writes
// every log line to "pelmor.service.log" there, reports itself running,
// brings the web front end up on the configured port and serves until the
// service manager stops it.
#ifndef SERVICE_HOST_PELMOR_SERVICE_H_
#define SERVICE_HOST_PELMOR_SERVICE_H_

#include "service/service_server.h"
#include "service/service_status.h"

// Thread-safe as used: Main runs on the service thread, Stop and Interrogate
// on the dispatcher thread. They share the stop request (under a mutex, with
// a condition variable that wakes Main), the running flag (atomic), the web
// server (thread-safe) and Status (reported under the status lock).
namespace pelmor_service {

inline constexpr char kLog_File[] = "pelmor.service.log";
inline constexpr char kVersion[] = "0.6.21";

// The service's status record, filled by its service main.
extern service::status::Instance Status;

// The service's work, run by Server::Service_Main on the service thread:
// change to the program's directory, open kLog_File there for appending and
// make it the log output, read the configuration, apply its debug switch, log
// the start and the banner, start the front end, the web server "Pelmor" and
// its access log "Pelmor-access.log", report running, wait until a stop
// is requested (checking every 2 seconds and at once when woken), then log
// the stop, close the front end and the log file. Each warning of the
// configuration also goes to standard error, and the running report's
// status then says how many there were ("running; 2 configuration
// warnings, see pelmor.service.log"). A failure (of the start, or of
// closing the front end) is written as an error line, to the log file once
// it is open, its reason also to standard error, and the service is
// reported stopped with a service-specific exit code of 1 (the process's
// exit status) and that reason; only a refused report raises
// (service::status::Error).
void Main();

// The stop control, on the dispatcher thread: requests the stop, stops the
// waits for thumbnail builds (vek::thumbnail::Stop_Waiting), shuts the web
// server down and wakes Main.
void Stop();

// The interrogate control: reports running (with the status of the first
// running report) while the web server serves,
// stopped once a stop request has shut it down, and nothing while the
// service is still starting.
void Interrogate();

// The service body: name "Pelmor Service", interactive, accepting stop only.
extern const service::server::Definition kServer;
using Server = service::server::Server<kServer>;

}  // namespace pelmor_service

#endif  // SERVICE_HOST_PELMOR_SERVICE_H_
