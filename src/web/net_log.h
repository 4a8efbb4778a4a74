// Network logging: callbacks told of socket events and network errors of
// the servers and the HTTP client of the process.
#ifndef WEB_NET_LOG_H_
#define WEB_NET_LOG_H_

#include <functional>
#include <string>

namespace web::net_log {

enum class Event_Type {
  Connect,        // the HTTP client connected a socket
  Accept_Socket,  // a server accepted a connection
  Shutdown,       // a server finished with a connection and closed it
};

// "CONNECT", "ACCEPT_SOCKET" or "SHUTDOWN".
const char* Image(Event_Type event);

using Event_Callback = std::function<void(Event_Type event)>;
using Error_Callback = std::function<void(const std::string& message)>;

// Starts (or replaces) the logging; either callback may be empty. The
// callbacks run on the thread of the socket operation, never under a lock.
// Thread-safe.
void Start(Event_Callback event, Error_Callback error);
void Stop();
bool Is_Active();

// Called by the library where the events happen.
void Event(Event_Type event);
void Error(const std::string& message);

}  // namespace web::net_log

#endif  // WEB_NET_LOG_H_
