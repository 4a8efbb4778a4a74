#ifndef SERVER_REQUEST_HANDLER_H_
#define SERVER_REQUEST_HANDLER_H_

#include <string>
#include <vector>

#include "server/session.h"
#include "web/parameters.h"
#include "web/response.h"

namespace vek::server {

// One request handler of the dispatcher's chain (server::ProcessRequest).
//   path        directory part of the request after the host's URL prefix
//               was cut off, from its leading "/" up to and including its
//               last "/" ("/2007/summer/"); may be empty.
//   file_name    the path element after the last "/", possibly empty.
//   parameters  the request's parameters (names case-sensitive).
//   response    the answer under construction.
//   session     the request's own copy of its session record; the
//               dispatcher stores it back after the handler, also when the
//               handler raises.
//   treated     always false from the dispatcher.
// Returns true when the handler has put its answer into response, false
// when it declines and leaves response alone. An exception it raises ends
// the request with the error page. Handlers run on several connection
// threads at once.
using Request_Handler = bool (*)(const std::string& path,
                                 const std::string& file_name,
                                 const web::Parameter_List& parameters,
                                 web::Response& response,
                                 session::Session_Type& session, bool treated);

using Handler_List = std::vector<Request_Handler>;

// The chain, tried in this order: selection, text ("/API/"), directory,
// catalogue picture. Constant; thread-safe.
const Handler_List& Handlers();

}  // namespace vek::server

#endif  // SERVER_REQUEST_HANDLER_H_
