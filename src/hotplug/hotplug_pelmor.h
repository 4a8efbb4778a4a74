// The console host: serves the picture catalogues on its own port on behalf
// of a main web server, with which it registers as a hot-plug module for the
// URLs under "/" followed by the catalogue root, until the upper-case Q is
// typed on its console.
#ifndef HOTPLUG_HOTPLUG_PELMOR_H_
#define HOTPLUG_HOTPLUG_PELMOR_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "hotplug/console.h"
#include "web/client.h"

namespace hotplug_pelmor {

inline constexpr char kVersion[] = "0.6.21";

// From Q or the first stop signal to the end of the process, at most: the
// web server's stop grace and two seconds.
inline constexpr std::chrono::seconds kStop_Bound{7};
// How long "UNREGISTER" may take on the way out.
inline constexpr std::chrono::seconds kUnregister_Timeout{1};

// Value as it may stand in a query: bytes that would end or split it ("&",
// "=", "#", "+", "%", "?", ";", blanks, control and non-ASCII bytes, ...)
// are percent-encoded; letters, digits and "-._~/:@*!$'()," stay as they
// are, so the usual values travel unchanged.
std::string Encode_Query_Value(std::string_view Value);

// The URL of one hot-plug message: "http://" Main_Server ":" Register_Port
// "/AWS_Com?HOST=" Local_Host "&NAME=" Name, then "&P" K "=" value for each
// parameter K from 1; every value encoded by Encode_Query_Value.
std::string Message_URL(const std::string& Main_Server, int Register_Port,
                        const std::string& Local_Host, const std::string& Name,
                        const std::vector<std::string>& Parameters);

// Sends one hot-plug message as an HTTP GET and returns the answer, which
// the host does not examine. A main server that cannot be reached is written
// as an error line. Raises base::Constraint_Error for a register port
// outside 1 .. 65535 and web::client::Client_Error for a main server name
// that cannot form a URL. `timeout` bounds the whole exchange.
web::client::Result Send_Message(
    const std::string& Main_Server, int Register_Port, const std::string& Name,
    const std::vector<std::string>& Parameters,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits on the console until the upper-case Q is typed or `watch` has seen
// a stop signal, starts the watch's stop bound, then sends "UNREGISTER"
// with "/" CatalogRoot "/.*". Returns the main server's answer.
web::client::Result Wait_Terminate(const std::string& CatalogRoot,
                                   const std::string& Main_Server,
                                   int Register_Port, Stop_Watch& watch);

// The program: arguments, banner, configuration, front end, web server,
// registration, the wait and the shutdown. Returns the exit status: 0, or 1
// after an exception, which it reports on standard error.
int Main(int argc, char** argv);

}  // namespace hotplug_pelmor

#endif  // HOTPLUG_HOTPLUG_PELMOR_H_
