// One HTTP request as the server hands it to the request callback.
#ifndef WEB_REQUEST_H_
#define WEB_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/parameters.h"

namespace web {

// The request line, headers, parameters and session of one request. The
// server builds it before it calls the callback; tests may build their own.
// Thread-compatible: the callback reads it on its connection's thread.
class Request {
 public:
  // Headers read where they already are, in the server's parsed message,
  // rather than copied for every request: few callbacks read any.
  class Header_Source {
   public:
    virtual ~Header_Source() = default;
    // The first value of the header `name` (compared without regard to
    // case), nothing when absent.
    virtual std::optional<std::string_view> Find(
        std::string_view name) const = 0;
  };

  struct Fields {
    std::string method;  // "GET", "HEAD", "POST"
    std::string uri;     // path, percent-decoded ("%00" gives a NUL)
    std::string target;  // request target as sent, query included
    std::string peer_address;
    std::string session_id;  // "" when sessions are off or none is live
    std::vector<std::pair<std::string, std::string>> headers;
    Parameter_List parameters;
  };

  explicit Request(Fields fields) : fields_(std::move(fields)) {}
  // A request whose headers are read from `headers` (Fields::headers being
  // unused), which must outlive it: the server's message, for the time the
  // callback runs. The fields are taken by reference, so that the server's
  // are moved once only.
  Request(Fields&& fields, const Header_Source& headers)
      : fields_(std::move(fields)), header_source_(&headers) {}

  const std::string& Method() const { return fields_.method; }
  const std::string& URI() const { return fields_.uri; }
  const std::string& Target() const { return fields_.target; }
  const std::string& Peer_Address() const { return fields_.peer_address; }
  const std::string& Session_Id() const { return fields_.session_id; }
  const Parameter_List& Parameters() const { return fields_.parameters; }

  // First value of a header (name compared without regard to case), ""
  // when absent.
  std::string Header(std::string_view name) const;

  // The user name of a Digest "Authorization" header, "" when the request
  // has none.
  std::string Authorization_Name() const;

 private:
  Fields fields_;
  const Header_Source* header_source_ = nullptr;
};

}  // namespace web

#endif  // WEB_REQUEST_H_
