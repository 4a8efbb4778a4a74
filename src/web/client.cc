#include "web/client.h"

#include <httplib.h>

#include "web/net_log.h"

namespace web::client {

Result Get(const std::string& url, std::chrono::seconds timeout) {
  constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    throw Client_Error("web-client: not an http URL: " + url);
  }
  std::size_t path_start = url.find('/', kScheme.size());
  std::string authority =
      url.substr(kScheme.size(), path_start == std::string::npos
                                     ? std::string::npos
                                     : path_start - kScheme.size());
  std::string path = path_start == std::string::npos ? std::string("/")
                                                     : url.substr(path_start);
  std::string host = authority;
  int port = 80;
  std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(digits) > 65535) {
      throw Client_Error("web-client: bad port in " + url);
    }
    port = std::stoi(digits);
  }
  if (host.empty() || host.find_first_of(" \t\r\n@") != std::string::npos) {
    throw Client_Error("web-client: bad host in " + url);
  }

  httplib::Client client(host, port);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  client.set_keep_alive(false);
  client.set_socket_options(
      [](socket_t) { net_log::Event(net_log::Event_Type::Connect); });

  Result result;
  httplib::Result answer = client.Get(path);
  if (!answer) {
    result.error = "GET " + url + ": " + httplib::to_string(answer.error());
    net_log::Error(result.error);
    return result;
  }
  result.status = answer->status;
  result.body = answer->body;
  return result;
}

}  // namespace web::client
