#ifndef SERVICE_SYSTEMD_NOTIFY_H_
#define SERVICE_SYSTEMD_NOTIFY_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/systemd/service_manager.h"

// The notify protocol between a service and the service manager: where the
// datagrams go and what one status report says. Stateless; thread-safe.
namespace win32::notify {

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

// A path ("/run/x/notify") or an abstract name ("@name"); nullopt for
// anything else, an empty abstract name or a name too long for a socket.
std::optional<Address> Parse_Address(std::string_view name);

// "STOPPED", "START_PENDING", ... "PAUSED"; empty for a code that is no
// service state.
std::string_view State_Name(DWORD state);
// The reverse of State_Name.
std::optional<DWORD> State_Code(std::string_view name);

// The longest reason a report carries, in bytes; a longer one is cut.
inline constexpr std::size_t kMax_Reason = 1024;

// The datagram of one report, lines joined by "\n": "READY=1" for RUNNING,
// "STOPPING=1" for STOP_PENDING and STOPPED unless `stop_announced` (the
// stop is announced once), then "STATUS=<state name>", then for a pending
// state with a wait hint "EXTEND_TIMEOUT_USEC=<hint*1000>". Empty when the
// state is no service state. A STOPPED or RUNNING report with a non-empty
// `reason` (why the service stops: a failed start; what the running
// service wants its operator to know: warnings of its start) sends
// "STATUS=<reason>" instead of the state name, for the service manager to
// show; its control characters
// become blanks, so that it stays one field, and it is cut to kMax_Reason
// bytes, at a character's start.
std::string Report_Text(const SERVICE_STATUS& status,
                        bool stop_announced = false,
                        std::string_view reason = {});

// True for STOP_PENDING and STOPPED.
bool Is_Stop(DWORD state);

}  // namespace win32::notify

#endif  // SERVICE_SYSTEMD_NOTIFY_H_
