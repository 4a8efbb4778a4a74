/*
 * Sends one HTTP/1.1 GET over a plain TCP socket, with a single overall deadline. Get splits the
 * URL into host, port and path, builds the request with Beast and turns it into bytes up front.
 * Connect then tries each resolved address with a non-blocking socket, and Exchange writes the
 * bytes and feeds what arrives to Beast's response parser. Every socket wait goes through Wait and
 * Left, which measure what remains of the one deadline Get computes, so connecting, sending and
 * reading share one timeout. Socket-level failures come back as text and end in Result::error,
 * while a malformed URL raises Client_Error.
 */
#include "web/client.h"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/unique_fd.h"
#include "web/net_log.h"
#include "web/url.h"

namespace web::client {

namespace {

namespace http = boost::beast::http;

// The bytes of a whole request, as Beast's serializer writes them.
std::string Request_Bytes(const http::request<http::empty_body>& request) {
  http::request_serializer<http::empty_body> serializer(request);
  std::string bytes;
  boost::beast::error_code error;
  // Each next() call hands the lambda the buffers that are ready now; the loop ends once the
  // serializer reports is_done or sets an error.
  while (!serializer.is_done() && !error) {
    serializer.next(error, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t size = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer piece = *it;
        bytes.append(static_cast<const char*>(piece.data()), piece.size());
        size += piece.size();
      }
      // Consuming exactly the bytes just appended marks them as written; without this, next()
      // would hand back the same buffers and the loop would not advance.
      serializer.consume(size);
    });
  }
  return bytes;
}

using Clock = std::chrono::steady_clock;

// Largest answer taken: the registration answers are small.
constexpr std::size_t kMax_Answer = 1024 * 1024;

// Milliseconds left until `deadline`, at least 0.
int Left(Clock::time_point deadline) {
  // Rounding up keeps a deadline 0.4 ms away from turning into a zero-timeout poll that returns at
  // once.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // A passed deadline gives 0, so poll returns at once and Wait reports the timeout.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `sock` is ready for `events`; false at the deadline.
bool Wait(int sock, short events, Clock::time_point deadline) {
  while (true) {
    pollfd wait{sock, events, 0};
    int ready = ::poll(&wait, 1, Left(deadline));
    if (ready > 0) return true;
    // 0 means the deadline passed. An interrupted poll retries with the shorter time left; any
    // other poll error gives up.
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Besides the unreserved characters, every printable ASCII character but
// the blank goes into a request line as it is.
constexpr std::string_view kTarget_Kept = "!\"#$%&'()*+,/:;<=>?@[\\]^`{|}";

// The target with the bytes a request line cannot carry (blanks, control
// and non-ASCII bytes) percent-encoded.
std::string Encode_Target(std::string_view target) {
  // '%' is in the kept set, so an escape already in the path such as "%41" goes out unchanged,
  // while a blank in "a b" is encoded.
  return url::Encode(target, kTarget_Kept);
}

// Connects to host:port before the deadline; -1 with `error` set when no
// address could be reached.
int Connect(const std::string& host, int port, Clock::time_point deadline,
            std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is always digits, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int result =
      ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (result != 0) {
    error = ::gai_strerror(result);
    return -1;
  }
  // Frees the address list on every way out of the loop, including the early return of a connected
  // socket.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(
      found, &::freeaddrinfo);
  // Preset so that an empty list still gives a reason; each failing address overwrites it, so the
  // last one's reason is reported.
  error = "no address";
  for (addrinfo* address = found; address != nullptr;
       address = address->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS instead of blocking past the deadline.
    int sock = ::socket(address->ai_family,
                        address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address->ai_protocol);
    if (sock < 0) {
      error = std::strerror(errno);
      continue;
    }
    net_log::Event(net_log::Event_Type::Connect);
    if (::connect(sock, address->ai_addr, address->ai_addrlen) == 0) {
      return sock;
    }
    if (errno == EINPROGRESS) {
      // A non-blocking connect finishes by becoming writable; SO_ERROR then tells success from
      // refusal.
      if (Wait(sock, POLLOUT, deadline)) {
        int failure = 0;
        socklen_t length = sizeof(failure);
        ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &failure, &length);
        if (failure == 0) return sock;
        error = std::strerror(failure);
      } else {
        // The deadline is shared, so any later address gets no time to wait.
        error = "connection timed out";
      }
    } else {
      error = std::strerror(errno);
    }
    ::close(sock);
  }
  // Every address failed and its socket was closed; `error` holds the last reason.
  return -1;
}

// Sends the request and reads the answer; "" when it came, else why not.
std::string Exchange(int sock, const std::string& request,
                     Clock::time_point deadline, Result& result) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    ssize_t count = ::send(sock, request.data() + sent, request.size() - sent,
                           MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The non-blocking socket reports a full send buffer as EAGAIN; wait until it takes more.
      if (!Wait(sock, POLLOUT, deadline)) return "send timed out";
    } else {
      return std::string("send: ") + std::strerror(errno);
    }
  }
  http::response_parser<http::string_body> parser;
  // A body over 1 MiB makes put() fail, which ends the exchange as "bad answer".
  parser.body_limit(kMax_Answer);
  // Lets one put() parse the header and the body together instead of stopping after the header.
  parser.eager(true);
  std::string buffer;
  char chunk[16 * 1024];
  while (!parser.is_done()) {
    ssize_t count = ::recv(sock, chunk, sizeof(chunk), 0);
    boost::beast::error_code error;
    if (count > 0) {
      buffer.append(chunk, static_cast<std::size_t>(count));
      // put() may take fewer bytes than it is given; the unused tail stays in `buffer` for the
      // next round.
      while (!buffer.empty() && !parser.is_done()) {
        std::size_t used = parser.put(
            boost::asio::const_buffer(buffer.data(), buffer.size()), error);
        buffer.erase(0, used);
        // The parser needs more bytes than are buffered: clear the code and read again.
        if (error == http::error::need_more) {
          error = {};
          break;
        }
        if (error) return "bad answer: " + error.message();
        // No progress and no error: read more rather than loop on the same bytes.
        if (used == 0) break;
      }
    } else if (count == 0) {
      // The end of the connection ends an answer without a length; before
      // any byte of an answer it ends nothing (the parser must not be told).
      if (parser.got_some()) parser.put_eof(error);
      // Fails when nothing arrived at all, or when put_eof finds the answer cut short (for example
      // a body shorter than its stated length).
      if (!parser.got_some() || error) {
        return "connection closed before the answer was complete";
      }
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!Wait(sock, POLLIN, deadline)) return "read timed out";
    } else {
      return std::string("recv: ") + std::strerror(errno);
    }
  }
  http::response<http::string_body> answer = parser.release();
  // Only reached with a whole answer, so a 0 status is left just for failures.
  result.status = static_cast<int>(answer.result_int());
  result.body = std::move(answer.body());
  return std::string();
}

}  // namespace

Result Get(const std::string& url, std::chrono::milliseconds timeout) {
  constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    throw Client_Error("web-client: not an http URL: " + url);
  }
  std::size_t path_start = url.find('/', kScheme.size());
  std::string authority =
      url.substr(kScheme.size(), path_start == std::string::npos
                                     ? std::string::npos
                                     : path_start - kScheme.size());
  // A URL without a path asks for "/".
  std::string path = path_start == std::string::npos ? std::string("/")
                                                     : url.substr(path_start);
  std::string host = authority;
  int port = 80;
  std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    std::string digits = authority.substr(colon + 1);
    // The length check runs before stoi, so stoi cannot overflow; "99999" passes it and is then
    // refused as above 65535.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(digits) > 65535) {
      throw Client_Error("web-client: bad port in " + url);
    }
    port = std::stoi(digits);
  }
  // Blanks and line breaks would otherwise reach the Host header; '@' refuses user information
  // before the host.
  if (host.empty() || host.find_first_of(" \t\r\n@") != std::string::npos) {
    throw Client_Error("web-client: bad host in " + url);
  }

  // Computed once and passed to both Connect and Exchange.
  const Clock::time_point deadline = Clock::now() + timeout;
  http::request<http::empty_body> request(http::verb::get, Encode_Target(path),
                                          11);
  // Host carries the authority as written, port included.
  request.set(http::field::host, authority);
  request.set(http::field::accept, "*/*");
  request.set(http::field::user_agent, "pelmor-web-client/1.0");
  // Connection: close makes the server end the connection after its answer, which also ends an
  // answer sent without a length.
  request.keep_alive(false);
  const std::string request_bytes = Request_Bytes(request);

  Result result;
  std::string why;
  base::Unique_Fd sock(Connect(host, port, deadline, why));
  if (sock.Get() >= 0) {
    why = Exchange(sock.Get(), request_bytes, deadline, result);
  }
  if (!why.empty()) {
    // Reset so that whenever `error` is set, status is 0 and body is empty.
    result = Result();
    result.error = "GET " + url + ": " + why;
    net_log::Error(result.error);
  }
  return result;
}

}  // namespace web::client
