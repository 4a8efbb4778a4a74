// A minimal HTTP GET client, for the hot-plug registration messages.
#ifndef WEB_CLIENT_H_
#define WEB_CLIENT_H_

#include <chrono>
#include <string>

#include "base/exception.h"

namespace web::client {

// A URL that is not "http://host[:port][/path]".
BASE_DECLARE_EXCEPTION(Client_Error, "WEB.CLIENT.CLIENT_ERROR");

struct Result {
  int status = 0;  // HTTP status; 0 when no answer came
  std::string body;
  std::string error;  // why no answer came, "" otherwise
};

// Sends one GET request for `url` and returns the answer. Characters that
// a request line cannot carry (blanks, control and non-ASCII bytes) are
// percent-encoded; everything else goes as given. A server that cannot be
// reached or does not answer whole within `timeout` (the whole exchange,
// connecting included) gives status 0 with the reason, also told to the
// network error log; it raises nothing. Raises Client_Error for a
// malformed URL. Thread-safe.
Result Get(const std::string& url,
           std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace web::client

#endif  // WEB_CLIENT_H_
