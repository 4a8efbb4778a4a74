// The HTTP/1.1 server: connection threads that hand each request to the
// request callback and send its answer, sessions, and the access log.
#ifndef WEB_SERVER_H_
#define WEB_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "base/exception.h"
#include "web/config.h"
#include "web/request.h"
#include "web/response.h"

namespace web {

// The server could not start (port in use, bad address) or its access log
// file could not be opened.
BASE_DECLARE_EXCEPTION(Server_Error, "WEB.SERVER.SERVER_ERROR");

// Short name and version of this library, for banners.
inline constexpr const char kShort_Name[] = "WEB";
std::string Version_Text();

// Called for every request on one of the server's connection threads,
// several at a time; it returns the answer. An exception it lets escape is
// logged and answered with a bare 500 page.
using Callback = std::function<Response(const Request&)>;

// One server. Start binds the port and starts serving; Shutdown (or the
// destructor) closes the listening socket and the connections that wait,
// lets the requests in progress finish, cuts the connections still being
// written after the configured stop grace, and joins every thread.
//
// Before the callback runs the server has: refused, and closed the
// connection after, a method other than GET, HEAD and POST (405 with
// "Allow" for a known method, 501 for any other), an HTTP/1.1 request
// without a Host, a request with two, and one whose last transfer coding
// is not "chunked" (all 400); made each run of "/" in the decoded path
// one; refused with 400 a path whose normal form climbs above the root;
// parsed the parameters of the query string and of an
// application/x-www-form-urlencoded body in request order; and, with
// sessions on, found the live session of the cookie "AWS=", if any. A
// request without one has no session id: the callback starts a session
// when it has something to keep (session::Create) and names it in its
// answer (Response::Set_Session_Cookie), which then sets the cookie,
// HttpOnly, SameSite=Lax, Path=/; so does an answer that moves the browser
// to another session.
// At most `max_connections` requests are served at once; idle keep-alive
// connections and requests still arriving hold no worker, so they never
// hold up the others, and a request waiting for a worker is answered when
// one is free. A request must arrive whole within the read timeout of its
// first byte; a client that takes nothing of its answer for the write
// timeout is closed. Requests are parsed and answers written through
// Boost.Beast; they are never compressed.
//
// Open connections are capped by the descriptors the process may hold. At
// the cap a newcomer takes the place of an idle connection, else of one
// whose request is still arriving, else of one whose client has taken
// nothing of its answer for the longest time (a second at least, or at
// once when it pipelines requests and a megabyte of answers waits); with
// none of them, it is answered 503 with "Retry-After" and closed.
//
// Thread-safe: Start, Start_Access_Log and Shutdown may be called from any
// thread (a service's control handler shuts down while its main thread
// waits).
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Raises Server_Error when the address or port cannot be bound (a port in
  // use is refused, never shared) or the server already runs, and
  // base::Constraint_Error for max_connections below 1 or a port outside
  // 0 .. 65535.
  void Start(const Server_Config& config, Callback callback);

  // Starts the access log: one line per request in the common log format,
  // written and flushed at once, appended to the file
  // "<prefix>-access.log" in the configured log directory, the prefix
  // being the server's name when `file_prefix` is empty. Raises
  // Server_Error when the file cannot be opened.
  void Start_Access_Log(const std::string& file_prefix = "");
  // The file the access log writes to, "" when it is off.
  std::string Access_Log_File() const;

  void Shutdown();

  bool Is_Running() const;
  // The bound port (the chosen one when started with port 0).
  int Port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web

#endif  // WEB_SERVER_H_
