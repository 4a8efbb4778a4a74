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
std::string Encode_Query_Value(std::string_view value);

// The URL of one hot-plug message: "http://" main_server ":" register_port
// "/AWS_Com?HOST=" local_host "&NAME=" name, then "&P" k "=" value for each
// parameter k from 1; every value encoded by Encode_Query_Value.
std::string Message_URL(const std::string& main_server, int register_port,
                        const std::string& local_host, const std::string& name,
                        const std::vector<std::string>& parameters);

// Sends one hot-plug message as an HTTP GET and returns the answer, which
// the host does not examine. A main server that cannot be reached is written
// as an error line. Raises base::Constraint_Error for a register port
// outside 1 .. 65535 and web::client::Client_Error for a main server name
// that cannot form a URL. `timeout` bounds the whole exchange.
web::client::Result Send_Message(
    const std::string& main_server, int register_port, const std::string& name,
    const std::vector<std::string>& parameters,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits on the console until the upper-case Q is typed or `watch` has seen
// a stop signal, starts the watch's stop bound, stops the waits for
// thumbnail builds (vek::thumbnail::Stop_Waiting), then sends "UNREGISTER"
// with "/" catalog_root "/.*". Returns the main server's answer.
web::client::Result Wait_Terminate(const std::string& catalog_root,
                                   const std::string& main_server,
                                   int register_port, Stop_Watch& watch);

// The program: arguments, banner, configuration, front end, web server,
// registration, the wait and the shutdown. Returns the exit status: 0, 2
// after the usage lines (any number of arguments but three), or 1 after an
// exception, which it reports on standard error. SIGXFSZ is
// ignored, so a write past a file-size limit fails like one on a full disk.
int Main(int argc, char** argv);

}  // namespace hotplug_pelmor

#endif  // HOTPLUG_HOTPLUG_PELMOR_H_
