#include "web/server.h"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
// clang-format on

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/escape.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "web/connection.h"
#include "web/digest.h"
#include "web/reactor.h"
#include "web/session.h"
#include "web/text.h"
#include "web/url.h"

namespace web {

namespace {

namespace http = boost::beast::http;
// The fields of a request or an answer taken from a memory resource that
// is given back whole, rather than in one allocation each.
using Fields_Allocator = std::pmr::polymorphic_allocator<char>;
using Arena_Fields = http::basic_fields<Fields_Allocator>;
using Beast_Request = http::request<http::string_body, Arena_Fields>;
using Clock = std::chrono::steady_clock;

// Idle connections hold no thread; the time only bounds their number.
constexpr std::chrono::seconds kKeep_Alive{1};
constexpr std::size_t kKeep_Alive_Requests = 1000;
// Largest request body taken (the forms of the pages are far smaller).
constexpr std::size_t kMax_Body = 4 * 1024 * 1024;
// Largest request head: request line and every header.
constexpr std::size_t kMax_Head = 64 * 1024;
// Room in each connection for the fields of a request, enough for those of
// a plain client's; a request with more takes the rest from the heap.
constexpr std::size_t kFields_Memory = 512;
// Pieces in which a streamed body is read and sent.
constexpr std::size_t kStream_Chunk = 64 * 1024;
// How long accepting pauses when the process is out of descriptors: short
// enough that a freed one is used soon, long enough to cost no processor.
constexpr int kAccept_Pause_Ms = 100;

constexpr char kSession_Cookie[] = "AWS";

// Appends one line per request, each in one write to a file opened for
// appending, so that lines from several threads never mix and none waits
// in a buffer. Thread-safe.
class Access_Log {
 public:
  explicit Access_Log(std::string path) : path_(std::move(path)) {
    fd_ =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      throw Server_Error("web-server: cannot open the access log " + path_ +
                         ": " + std::strerror(errno));
    }
  }
  ~Access_Log() { ::close(fd_); }
  Access_Log(const Access_Log&) = delete;
  Access_Log& operator=(const Access_Log&) = delete;

  const std::string& Path() const { return path_; }
  void Write(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t written = ::write(fd_, line.data() + done, line.size() - done);
      if (written < 0 && errno == EINTR) continue;
      // A full disk loses the line, not the answer.
      if (written <= 0) return;
      done += static_cast<std::size_t>(written);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Appends the local date and time of a log line in its brackets, and the
// quote that opens the request line: " [%d/%b/%Y:%H:%M:%S %z] \"".
// Made once a second by each thread: localtime_r takes a lock of its own,
// and a shared text would need a lock taken by every request.
void Append_Log_Date(std::string& line) {
  thread_local std::time_t made_for = -1;
  thread_local std::array<char, 64> text{};
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != made_for) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(text.data(), text.size(),
                           " [%d/%b/%Y:%H:%M:%S %z] \"", &local);
    made_for = now;
  }
  line.append(text.data(), length);
}

// Outside input in a field of the access log, cut as in every log line.
void Append_Log_Safe(std::string& out, std::string_view text) {
  base::Append_Field(out, text, base::Escaping::kAccess_Log_Field);
}

std::string_view View(boost::beast::string_view text) {
  return std::string_view(text.data(), text.size());
}

// The headers of a parsed request, read in place while the callback runs.
class Beast_Headers final : public Request::Header_Source {
 public:
  // `host`, when given, stands for the request's Host field.
  explicit Beast_Headers(const Beast_Request& request,
                         std::optional<std::string_view> host = std::nullopt)
      : request_(request), host_(host) {}

  std::optional<std::string_view> Find(std::string_view name) const override {
    if (host_ && name.size() == 4 &&
        strncasecmp(name.data(), "Host", name.size()) == 0) {
      return host_;
    }
    // Beast's look-up ignores case and finds the first of its name.
    auto it =
        request_.find(boost::beast::string_view(name.data(), name.size()));
    if (it == request_.end()) return std::nullopt;
    return View(it->value());
  }

 private:
  const Beast_Request& request_;
  std::optional<std::string_view> host_;
};

// Whether the field is one of `name`. The parser names every field it
// knows, whatever its case; walking the few fields of a request by name
// costs less than a look-up in Beast's tree, which compares them as text.
template <typename Field>
bool Is(const Field& field, http::field name) {
  return field.name() == name;
}

// The user name of the request's first Authorization header, "" without one.
std::string Authorization_User(const Beast_Request& request) {
  for (const auto& field : request) {
    if (Is(field, http::field::authorization)) {
      return digest::User_Name(View(field.value()));
    }
  }
  return std::string();
}

// Appends `number` in decimal.
void Append_Number(std::string& line, std::size_t number) {
  std::array<char, 24> digits;
  const auto end =
      std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  line.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// Appends the access log's line of one answer up to its byte count to
// `line`, making room for it at once.
void Append_Access_Line_Start(std::string& line, const Beast_Request& request,
                              const std::string& remote_address, int status) {
  const std::string_view target = View(request.target());
  line.reserve(line.size() + 96 + remote_address.size() +
               std::min(target.size(), base::kMax_Field_Bytes));
  Append_Log_Safe(line, remote_address);
  const std::string user = Authorization_User(request);
  if (user.empty()) {
    line.append(" - -");
  } else {
    line.append(" - ");
    Append_Log_Safe(line, user);
  }
  Append_Log_Date(line);
  Append_Log_Safe(line, View(request.method_string()));
  line += ' ';
  Append_Log_Safe(line, target);
  // The rest, " HTTP/1.1\" 200", in one piece: short appends cost more
  // than their bytes. The parser takes one digit on each side of the dot.
  const unsigned version = request.version();
  std::array<char, 32> tail;
  constexpr std::string_view kProtocol = " HTTP/";
  char* at = std::copy(kProtocol.begin(), kProtocol.end(), tail.data());
  *at++ = static_cast<char>('0' + version / 10 % 10);
  *at++ = '.';
  *at++ = static_cast<char>('0' + version % 10);
  *at++ = '"';
  *at++ = ' ';
  char* const end = std::to_chars(at, tail.data() + tail.size(), status).ptr;
  line.append(tail.data(), static_cast<std::size_t>(end - tail.data()));
  line += ' ';
}

// Ends a line begun by Append_Access_Line_Start.
void Append_Log_Bytes(std::string& line, std::size_t bytes) {
  if (bytes == 0) {
    line += '-';
  } else {
    Append_Number(line, bytes);
  }
  line += '\n';
}

// The session id of the "AWS" cookie, "" when there is none of our form.
std::string Session_Cookie(const Beast_Request& request) {
  for (const auto& field : request) {
    if (!Is(field, http::field::cookie)) continue;
    std::string_view cookies = View(field.value());
    std::size_t start = 0;
    while (start < cookies.size()) {
      std::size_t stop = cookies.find(';', start);
      if (stop == std::string_view::npos) stop = cookies.size();
      std::string_view pair = cookies.substr(start, stop - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      constexpr std::string_view kPrefix = "AWS=";
      if (pair.substr(0, kPrefix.size()) == kPrefix) {
        std::string_view id = pair.substr(kPrefix.size());
        // Byte by byte: find_first_not_of would search the digits for each.
        bool ours =
            id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
        if (ours) return std::string(id);
      }
      start = stop + 1;
    }
  }
  return std::string();
}

// The methods served; every other is refused before the callback.
constexpr char kServed_Methods[] = "GET, HEAD, POST";

// The answer to a request refused before the callback.
struct Refusal {
  int status;
  std::string_view text;
};

// The transfer codings of the request over all its Transfer-Encoding lines,
// in order. Empty list elements are allowed and count for nothing.
std::vector<std::string_view> Transfer_Codings(const Beast_Request& request) {
  std::vector<std::string_view> codings;
  auto [it, end] = request.equal_range(http::field::transfer_encoding);
  for (; it != end; ++it) {
    std::string_view list = View(it->value());
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t stop = list.find(',', start);
      if (stop == std::string_view::npos) stop = list.size();
      std::string_view coding = list.substr(start, stop - start);
      while (!coding.empty() &&
             (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);
      start = stop + 1;
    }
  }
  return codings;
}

// Why the body of a request with transfer codings is not taken, if it is
// not. Unless "chunked" is named once, last, and the parser frames the body
// by it, what follows the head could be taken for a request of its own.
// No other coding is undone here.
std::optional<Refusal> Check_Transfer_Codings(const Beast_Request& request,
                                              bool parsed_chunked) {
  // HTTP/1.0 has no transfer codings: a hop before could frame the body
  // by its length instead.
  if (request.version() < 11) return Refusal{400, "Bad Request"};
  const std::vector<std::string_view> codings = Transfer_Codings(request);
  const auto is_chunked = [](std::string_view coding) {
    return Same_Ignoring_Case(coding, "chunked");
  };
  if (codings.empty() || !is_chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), is_chunked) > 1 ||
      !parsed_chunked) {
    return Refusal{400, "Bad Request"};
  }
  if (codings.size() > 1) return Refusal{501, "Not Implemented"};
  return std::nullopt;
}

constexpr std::string_view kHex_Digits = "0123456789abcdefABCDEF";
// Unreserved characters and sub-delimiters: what a host name is made of.
constexpr std::string_view kName_Characters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "-._~!$&'()*+,;=";
// kName_Characters by byte: every request's Host is read through it.
constexpr std::array<bool, 256> kIs_Name_Character = [] {
  std::array<bool, 256> table{};
  for (char c : kName_Characters) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool Is_Name_Character(char c) {
  return kIs_Name_Character[static_cast<unsigned char>(c)];
}

// Whether `name` is a reg-name (an IPv4 address is one too): name
// characters and "%XX" escapes. The empty name is one.
bool Is_Reg_Name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      const std::string_view digits = name.substr(i + 1, 2);
      if (digits.size() != 2 ||
          digits.find_first_not_of(kHex_Digits) != std::string_view::npos) {
        return false;
      }
      i += 2;
    } else if (!Is_Name_Character(name[i])) {
      return false;
    }
  }
  return true;
}

// Whether `literal`, taken from between "[" and "]", is an IPv6 address or
// a future form ("v", hexadecimal digits, ".", then name characters or ":").
bool Is_IP_Literal(std::string_view literal) {
  if (!literal.empty() && (literal.front() == 'v' || literal.front() == 'V')) {
    const std::size_t dot = literal.find('.');
    if (dot == std::string_view::npos || dot == 1 ||
        literal.substr(1, dot - 1).find_first_not_of(kHex_Digits) !=
            std::string_view::npos) {
      return false;
    }
    const std::string_view rest = literal.substr(dot + 1);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
      return c == ':' || Is_Name_Character(c);
    });
  }
  // Only these bytes: the text goes to a C function, which would stop at a
  // NUL.
  in6_addr address{};
  return literal.find_first_not_of("0123456789abcdefABCDEF:.") ==
             std::string_view::npos &&
         ::inet_pton(AF_INET6, std::string(literal).c_str(), &address) == 1;
}

// Whether `value` is a Host field value: a reg-name or a bracketed IP
// literal, then an optional ":" and port digits.
bool Is_Host_Value(std::string_view value) {
  std::size_t host_end = 0;
  if (!value.empty() && value.front() == '[') {
    host_end = value.find(']');
    if (host_end == std::string_view::npos ||
        !Is_IP_Literal(value.substr(1, host_end - 1))) {
      return false;
    }
    ++host_end;
  } else {
    host_end = std::min(value.find(':'), value.size());
    if (!Is_Reg_Name(value.substr(0, host_end))) return false;
  }
  const std::string_view port = value.substr(host_end);
  return port.empty() || (port.front() == ':' &&
                          std::all_of(port.begin() + 1, port.end(), [](char c) {
                            return c >= '0' && c <= '9';
                          }));
}

// Why a request whose head has arrived is not served, if it is not.
// `parsed_chunked`: the parser frames its body as chunked.
std::optional<Refusal> Check_Head(const Beast_Request& request,
                                  bool parsed_chunked) {
  switch (request.method()) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
      break;
    case http::verb::unknown:
      return Refusal{501, "Not Implemented"};
    default:
      return Refusal{405, "Method Not Allowed"};
  }
  // One walk for the Host lines, their value and the transfer codings.
  std::size_t hosts = 0;
  std::string_view host;
  bool has_codings = false;
  for (const auto& field : request) {
    if (Is(field, http::field::host)) {
      if (hosts++ == 0) host = View(field.value());
    } else if (Is(field, http::field::transfer_encoding)) {
      has_codings = true;
    }
  }
  // HTTP/1.0 clients may leave Host out; nobody may send two.
  if (hosts > 1 || (hosts == 0 && request.version() >= 11) ||
      (hosts == 1 && !Is_Host_Value(host))) {
    return Refusal{400, "Bad Request"};
  }
  if (!has_codings) return std::nullopt;
  return Check_Transfer_Codings(request, parsed_chunked);
}

// Whether a line of the request head begins with a blank within `taken`,
// the bytes of the head that the parser took last, `line_end` telling
// whether those it took before ended a line: a folded line (obs-fold), or
// one before the first field. Beast would join it to the line before; a
// front end may not, and would then read other fields than ours.
bool Has_Folded_Line(std::string_view taken, bool line_end) {
  for (char byte : taken) {
    if (line_end && (byte == ' ' || byte == '\t')) return true;
    line_end = byte == '\n';
  }
  return false;
}

// A request target in absolute form ("http://host:port/path?query").
struct Absolute_Form {
  std::string_view authority;  // "host:port"
  std::string_view rest;       // "/path?query"; may be empty or begin at "?"
};

// The parts of `target` when it is in absolute form with the scheme "http"
// or "https" (in any case); nothing otherwise.
std::optional<Absolute_Form> Split_Absolute_Form(std::string_view target) {
  std::size_t scheme_end = 0;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      scheme_end = scheme.size();
    }
  }
  if (scheme_end == 0) return std::nullopt;
  const std::string_view after = target.substr(scheme_end);
  const std::size_t authority_end =
      std::min(after.find_first_of("/?"), after.size());
  return Absolute_Form{after.substr(0, authority_end),
                       after.substr(authority_end)};
}

// The bytes of an answer's head, as Beast's serializer writes them: from
// the fields' writer, the algorithm the serializer runs for a head, read
// without the serializer's windows over it (every answer pays for them).
template <typename Fields>
std::string Head_Bytes(const http::response_header<Fields>& head) {
  const typename Fields::writer writer(head, head.version(), head.result_int());
  const auto buffers = writer.get();
  std::string bytes;
  bytes.reserve(512);
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    const boost::asio::const_buffer piece = *it;
    bytes.append(static_cast<const char*>(piece.data()), piece.size());
  }
  return bytes;
}

iovec Piece(const char* data, std::size_t size) {
  return iovec{const_cast<char*>(data), size};
}

// The answer to a client that finds no room left: it may try again soon.
std::string No_Room_Answer() {
  constexpr std::string_view kText = "Service Unavailable";
  http::response<http::empty_body> head;
  head.result(http::status::service_unavailable);
  head.set(http::field::retry_after, "1");
  head.set(http::field::content_type, "text/plain");
  head.content_length(kText.size());
  head.keep_alive(false);
  return Head_Bytes(head).append(kText);
}

// The length of a seekable stream from where it stands, or nothing.
std::optional<std::size_t> Stream_Length(std::istream& stream) {
  std::streamoff start = stream.tellg();
  if (start < 0 || !stream) {
    stream.clear();
    return std::nullopt;
  }
  stream.seekg(0, std::ios::end);
  std::streamoff end = stream.tellg();
  stream.seekg(start, std::ios::beg);
  if (end < start || !stream) {
    stream.clear();
    return std::nullopt;
  }
  return static_cast<std::size_t>(end - start);
}

// An answer being sent: its head, and a body from memory, from an open
// file or from a stream, each sent as the socket takes it. A stream is
// read one piece at a time, once the previous piece has gone. One thread
// at a time.
struct Outgoing {
  Outgoing() = default;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  // An answer whose line waits for its stream's end is logged with what
  // went, as an answer that failed is.
  ~Outgoing() {
    if (log != nullptr) Log_Line(stream_bytes);
  }
  void Log_Line(std::size_t bytes) {
    Append_Log_Bytes(log_line, bytes);
    log->Write(log_line);
    log = nullptr;
  }

  std::string head;
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // instead of body
  // What is left to send from memory: the head, the body or a piece of
  // the stream (size line, bytes, line end, last chunk).
  std::array<iovec, 5> pieces{};
  iovec* next = pieces.data();
  std::size_t count = 0;
  base::Unique_Fd file;
  off_t offset = 0;
  std::size_t file_left = 0;
  std::unique_ptr<std::istream> stream;
  std::optional<std::size_t> stream_left;  // nothing: sent chunked
  std::vector<char> chunk;
  std::array<char, 24> size_line{};
  std::size_t stream_bytes = 0;
  bool stream_done = true;
  // The log and the line written when the stream ends, or null.
  Access_Log* log = nullptr;
  std::string log_line;
  bool answer = true;  // false for the interim 100 Continue
  bool close = false;  // the connection closes once it has gone
};

}  // namespace

std::string Version_Text() {
  return std::string("Pelmor web library 1.0 (") + BOOST_BEAST_VERSION_STRING +
         ")";
}

class Server::Impl {
 public:
  ~Impl() { Shutdown(); }

  void Start(const Server_Config& config, Callback callback)
      EXCLUDES(control_mutex_) {
    if (config.max_connections < 1) {
      throw base::Constraint_Error(
          "web-server: the number of connections must be at least 1");
    }
    if (config.port < 0 || config.port > 65535) {
      throw base::Constraint_Error("web-server: port out of range: " +
                                   std::to_string(config.port));
    }
    base::MutexLock lock(control_mutex_);
    if (running_)
      throw Server_Error("web-server: " + config.name + " already runs");
    config_ = config;
    callback_ = std::move(callback);
    int listener = Listen(config);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      ::close(listener);
      throw Server_Error(std::string("web-server: eventfd: ") +
                         std::strerror(errno));
    }
    Connection_Reactor::Settings settings;
    settings.workers = static_cast<std::size_t>(config.max_connections);
    settings.keep_alive = kKeep_Alive;
    settings.read_timeout = config.read_timeout;
    settings.write_timeout = config.write_timeout;
    settings.max_open = Connection_Cap(Raise_Descriptor_Limit());
    settings.refusal = No_Room_Answer();
    // Room for a whole head and the start of what follows, so that the
    // parser, not the buffer, tells a head that is too long.
    settings.max_buffered = kMax_Head + 16 * 1024;
    try {
      reactor_ = std::make_unique<Connection_Reactor>(
          settings, [this] { return std::make_unique<Http_Protocol>(*this); });
    } catch (...) {
      ::close(listener);
      ::close(wake);
      throw;
    }
    listener_ = listener;
    accept_wake_ = wake;
    if (config.sessions) {
      session::Store& store = session::Default_Store();
      store.Set_Lifetime(config.session_lifetime);
      if (config.test_max_sessions != 0) {
        store.Set_Max_Sessions(config.test_max_sessions);
      }
      if (config.test_max_session_bytes != 0) {
        store.Set_Max_Bytes(config.test_max_session_bytes);
      }
      store.Start_Cleaner(config.session_cleanup_interval);
    }
    running_ = true;
    acceptor_ = std::thread([this] { Accept_Loop(); });
  }

  void Start_Access_Log(const std::string& file_prefix)
      EXCLUDES(control_mutex_, log_mutex_) {
    base::MutexLock lock(control_mutex_);
    std::string name =
        (file_prefix.empty() ? config_.name : file_prefix) + "-access.log";
    std::filesystem::path path =
        config_.log_file_directory.empty()
            ? std::filesystem::path(name)
            : std::filesystem::path(config_.log_file_directory) / name;
    auto log = std::make_unique<Access_Log>(path.string());
    base::MutexLock log_lock(log_mutex_);
    access_log_ = log.get();
    access_logs_.push_back(std::move(log));
  }

  std::string Access_Log_File() const EXCLUDES(log_mutex_) {
    // Under the lock: Shutdown frees the logs.
    base::MutexLock lock(log_mutex_);
    const Access_Log* log = access_log_.load();
    return log ? log->Path() : std::string();
  }

  void Shutdown() EXCLUDES(control_mutex_, log_mutex_) {
    base::MutexLock lock(control_mutex_);
    if (!running_) return;
    std::uint64_t one = 1;
    if (::write(accept_wake_, &one, sizeof(one)) < 0) {
      // The counter cannot overflow from one write; nothing to do.
    }
    if (acceptor_.joinable()) acceptor_.join();
    // Closed first: new clients are refused while the others finish.
    ::close(listener_);
    ::close(accept_wake_);
    listener_ = accept_wake_ = -1;
    reactor_->Stop(config_.stop_grace);
    reactor_.reset();
    running_ = false;
    if (config_.sessions) session::Default_Store().Stop_Cleaner();
    // No worker is left to write to them.
    base::MutexLock log_lock(log_mutex_);
    access_log_ = nullptr;
    access_logs_.clear();
  }

  bool Is_Running() const EXCLUDES(control_mutex_) {
    base::MutexLock lock(control_mutex_);
    return running_;
  }

  int Port() const EXCLUDES(control_mutex_) {
    base::MutexLock lock(control_mutex_);
    return port_;
  }

 private:
  // The HTTP/1.1 exchange of one connection: requests parsed by Beast's
  // parser from the stream's buffer, answers sent as the socket takes
  // them, the next request parsed only once the answer before has gone.
  class Http_Protocol final : public Connection_Reactor::Protocol {
   public:
    explicit Http_Protocol(Impl& server) : server_(server) {}

    Connection_Reactor::Progress Serve(
        Connection_Stream& stream, const std::atomic<bool>& stopping) override {
      using Progress = Connection_Reactor::Progress;
      using Sent = Connection_Stream::Sent;
      bool answered = false;
      if (out_) {
        const Sent sent = Send_On(stream, *out_);
        if (sent == Sent::Blocked) return Progress::Writing;
        if (sent == Sent::Failed || out_->close) return Progress::Close;
        answered = out_->answer;
        out_.reset();
        if (answered && stopping) return Progress::Close;
      }
      while (true) {
        if (stream.Buffered().empty()) {
          if (!parser_) return Progress::Idle;
          return answered ? Progress::Reading_New : Progress::Reading;
        }
        if (!parser_) {
          parser_.emplace(std::piecewise_construct, std::make_tuple(),
                          std::make_tuple(Fields_Allocator(&fields_memory_)));
          parser_->header_limit(kMax_Head);
          parser_->body_limit(kMax_Body);
          // Stops at the end of the head, which is judged first.
          parser_->eager(false);
          continue_sent_ = false;
          head_checked_ = false;
          head_taken_ = 0;
        }
        boost::beast::error_code error = Parse(stream);
        // Judged before any of the body is read, awaited or asked for.
        if (!error && parser_->is_header_done() && !head_checked_) {
          head_checked_ = true;
          if (std::optional<Refusal> refusal =
                  Check_Head(parser_->get(), parser_->chunked())) {
            Refuse(stream, *refusal);
            if (Send_On(stream, *out_) == Sent::Blocked) {
              return Progress::Writing;
            }
            return Progress::Close;
          }
          parser_->eager(true);
          error = Parse(stream);
        }
        if (error) {
          Refuse(stream, error);
          if (Send_On(stream, *out_) == Sent::Blocked) return Progress::Writing;
          return Progress::Close;
        }
        if (!parser_->is_done()) {
          if (parser_->is_header_done() && !continue_sent_ &&
              boost::beast::iequals(parser_->get()[http::field::expect],
                                    "100-continue")) {
            // The client holds the body back until it hears this.
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            Outgoing& out = out_.emplace();
            out.answer = false;
            out.pieces[0] = Piece(kContinue, sizeof(kContinue) - 1);
            out.count = 1;
            continue_sent_ = true;
            const Sent sent = Send_On(stream, out);
            if (sent == Sent::Blocked) return Progress::Writing;
            if (sent == Sent::Failed) return Progress::Close;
            out_.reset();
          }
          return answered ? Progress::Reading_New : Progress::Reading;
        }
        --left_;
        bool keep = false;
        {
          const Beast_Request request = parser_->release();
          parser_.reset();
          keep = request.keep_alive() && left_ > 0;
          server_.Answer(stream, request, keep, out_);
        }
        // Nothing of the request is left, and its answer holds none of it.
        fields_memory_.release();
        const Sent sent = Send_On(stream, *out_);
        if (sent == Sent::Blocked) return Progress::Writing;
        if (sent == Sent::Failed || !keep) return Progress::Close;
        out_.reset();
        answered = true;
        if (stopping) return Progress::Close;
      }
    }

   private:
    // Gives the parser what the stream holds, up to the end of the
    // request; while the head is not judged, only up to the end of the head.
    boost::beast::error_code Parse(Connection_Stream& stream) {
      boost::beast::error_code error;
      while (!parser_->is_done() && !stream.Buffered().empty() &&
             (head_checked_ || !parser_->is_header_done())) {
        std::string_view bytes = stream.Buffered();
        std::size_t used = parser_->put(
            boost::asio::const_buffer(bytes.data(), bytes.size()), error);
        stream.Consume(used);
        // The parser takes the head line by line, a folded field whole.
        if (!head_checked_ && used > 0) {
          const std::string_view taken = bytes.substr(0, used);
          if (Has_Folded_Line(taken, head_taken_ > 0 && after_line_end_)) {
            return http::error::bad_field;
          }
          head_taken_ += used;
          after_line_end_ = taken.back() == '\n';
        }
        if (error == http::error::need_more) return {};
        if (error || used == 0) break;
      }
      return error;
    }

    // A request that cannot be read: answered with its status, then the
    // connection closes.
    void Refuse(Connection_Stream& stream, boost::beast::error_code error) {
      Refusal refusal{400, "Bad Request"};
      if (error == http::error::body_limit) {
        refusal = {413, "Request body too large"};
      } else if (error == http::error::header_limit) {
        // The parser takes the request line once it is whole: when it
        // took nothing, the line alone passed the limit, and the target
        // is what is too long.
        refusal = head_taken_ == 0
                      ? Refusal{414, "URI Too Long"}
                      : Refusal{431, "Request header fields too large"};
      }
      Refuse(stream, refusal);
    }

    // Answers `refusal`, then the connection closes. Its access log line
    // tells what was read of the request: the parser takes the request
    // line once it is whole (its target is never empty), so when it took
    // none the line is told as it came, as far as it came.
    void Refuse(Connection_Stream& stream, const Refusal& refusal) {
      server_.Log_Refusal(
          stream, parser_->get().target().empty() ? nullptr : &parser_->get(),
          refusal);
      http::response<http::empty_body> head;
      head.result(static_cast<unsigned>(refusal.status));
      head.set(http::field::content_type, "text/plain");
      if (refusal.status == 405) head.set(http::field::allow, kServed_Methods);
      head.content_length(refusal.text.size());
      head.keep_alive(false);
      Outgoing& out = out_.emplace();
      out.answer = false;
      out.close = true;
      out.head = Head_Bytes(head);
      out.body = refusal.text;
      out.pieces[0] = Piece(out.head.data(), out.head.size());
      out.pieces[1] = Piece(out.body.data(), out.body.size());
      out.count = 2;
    }

    Impl& server_;
    // Holds the fields of the request being read; emptied once it is
    // answered. Before the parser, which gives its fields back to it.
    std::array<std::byte, kFields_Memory> fields_room_;
    std::pmr::monotonic_buffer_resource fields_memory_{fields_room_.data(),
                                                       fields_room_.size()};
    std::optional<http::request_parser<http::string_body, Fields_Allocator>>
        parser_;
    bool continue_sent_ = false;
    bool head_checked_ = false;
    // The bytes of the head the parser has taken, and whether they end a
    // line.
    std::size_t head_taken_ = 0;
    bool after_line_end_ = false;
    std::size_t left_ = kKeep_Alive_Requests;
    std::optional<Outgoing> out_;
  };

  // Binds and listens on the configured address; raises Server_Error.
  int Listen(const Server_Config& config) REQUIRES(control_mutex_) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(config.port);
    const std::string where = config.host + ":" + port_text;
    int result =
        ::getaddrinfo(config.host.empty() ? nullptr : config.host.c_str(),
                      port_text.c_str(), &hints, &found);
    if (result != 0) {
      throw Server_Error("web-server: " + config.name + " cannot listen on " +
                         where + ": " + ::gai_strerror(result));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(
        found, &::freeaddrinfo);
    int error = 0;
    for (addrinfo* address = found; address != nullptr;
         address = address->ai_next) {
      int sock = ::socket(address->ai_family,
                          address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          address->ai_protocol);
      if (sock < 0) {
        error = errno;
        continue;
      }
      // SO_REUSEADDR only: SO_REUSEPORT would let a second server share a
      // port that is already in use.
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      if (::bind(sock, address->ai_addr, address->ai_addrlen) == 0 &&
          ::listen(sock, SOMAXCONN) == 0) {
        sockaddr_storage bound{};
        socklen_t length = sizeof(bound);
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.ss_family == AF_INET6
                          ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        return sock;
      }
      error = errno;
      ::close(sock);
    }
    throw Server_Error("web-server: " + config.name + " cannot listen on " +
                       where +
                       (error != 0 ? std::string(": ") + std::strerror(error)
                                   : std::string()));
  }

  void Accept_Loop() {
    bool out_of_files = false;
    while (true) {
      std::array<pollfd, 2> waits{
          {{accept_wake_, POLLIN, 0}, {listener_, POLLIN, 0}}};
      // Out of descriptors: the listener stays readable, so only the stop
      // is waited for during a pause; the waiting clients stay queued.
      int ready = out_of_files ? ::poll(waits.data(), 1, kAccept_Pause_Ms)
                               : ::poll(waits.data(), waits.size(), -1);
      out_of_files = false;
      if (ready < 0 && errno != EINTR) return;
      if (waits[0].revents != 0) return;
      while (true) {
        int sock = ::accept4(listener_, nullptr, nullptr,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (sock < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
              errno == ENOMEM) {
            out_of_files = true;
          }
          break;
        }
        int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        reactor_->Add(sock);
      }
    }
  }

  // Writes the access log line of a request refused before the callback:
  // of `request`, the head as far as the parser took it, when it took the
  // request line; else of the first line of what `stream` holds.
  void Log_Refusal(Connection_Stream& stream, const Beast_Request* request,
                   const Refusal& refusal) {
    Access_Log* log = access_log_.load();
    if (log == nullptr) return;
    std::string line;
    if (request != nullptr) {
      Append_Access_Line_Start(line, *request, stream.Remote_Address(),
                               refusal.status);
    } else {
      std::string_view arrived = stream.Buffered();
      arrived = arrived.substr(0, arrived.find_first_of("\r\n"));
      Append_Log_Safe(line, stream.Remote_Address());
      line.append(" - -");
      Append_Log_Date(line);
      Append_Log_Safe(line, arrived);
      line += "\" ";
      Append_Number(line, static_cast<std::size_t>(refusal.status));
      line += ' ';
    }
    Append_Log_Bytes(line, refusal.text.size());
    log->Write(line);
  }

  // Serves one complete request: makes its answer in `out`.
  void Answer(Connection_Stream& stream, const Beast_Request& request,
              bool keep, std::optional<Outgoing>& out) {
    std::string_view target = View(request.target());
    bool bad_path = false;
    // An absolute-form target names its host itself, in place of Host;
    // the rest is served as the origin-form target it stands for.
    std::optional<std::string_view> host;
    std::string origin_form;
    if (const std::optional<Absolute_Form> absolute =
            Split_Absolute_Form(target)) {
      host = absolute->authority;
      bad_path = host->empty() || host->front() == ':' || !Is_Host_Value(*host);
      target = absolute->rest;
      if (target.empty() || target.front() != '/') {
        origin_form = "/" + std::string(target);
        target = origin_form;
      }
    }
    const std::size_t question = target.find('?');
    std::string uri = url::Decode(target.substr(0, question));
    // Before anything sees the path: every spelling names one thing.
    url::Collapse_Slashes(uri);
    try {
      url::Check_Path(uri);
    } catch (const url::URL_Error&) {
      bad_path = true;
    }
    Response response =
        bad_path
            ? Response::Build("text/html", "<H1>400 Bad Request</H1>", 400)
            : Call(stream, request, std::move(uri), target, question, host);
    // The callback started a session or moved the browser to another.
    const bool new_session =
        config_.sessions && !response.Session_Cookie().empty();
    Prepare(stream, request, response, new_session, keep, out);
  }

  // The callback's answer to a request whose path `uri` is sound; the
  // query of `target` (its origin-form target), if any, starts after
  // `question`. `host`, when given, stands for its Host field.
  Response Call(Connection_Stream& stream, const Beast_Request& request,
                std::string uri, std::string_view target, std::size_t question,
                std::optional<std::string_view> host) {
    Request::Fields fields;
    // Built, not assigned: an assignment from a view costs more.
    fields.method = std::string(View(request.method_string()));
    fields.uri = std::move(uri);
    // As sent: a Digest answer names it so.
    fields.target = std::string(View(request.target()));
    fields.peer_address = stream.Remote_Address();
    fields.parameters = Parameter_List(config_.case_sensitive_parameters);
    const auto add = [&fields](std::string name, std::string value) {
      fields.parameters.Add(std::move(name), std::move(value));
    };
    if (question != std::string_view::npos) {
      url::For_Each_Query_Pair(target.substr(question + 1), add);
    }
    const std::string& body = request.body();
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    if (!body.empty()) {
      std::string_view content_type = View(request[http::field::content_type]);
      if (content_type.size() >= kForm.size() &&
          strncasecmp(content_type.data(), kForm.data(), kForm.size()) == 0) {
        url::For_Each_Query_Pair(body, add);
      }
    }
    // A request without a live session gets none: the callback starts
    // one when it has something to keep, so an answer that keeps nothing
    // (a challenge) costs the store nothing and sets no cookie.
    if (config_.sessions) {
      std::string id = Session_Cookie(request);
      if (!id.empty() && session::Default_Store().Touch(id)) {
        fields.session_id = std::move(id);
      }
    }
    const Beast_Headers headers(request, host);
    try {
      return callback_(Request(std::move(fields), headers));
    } catch (...) {
      vek::log::error::Log("web-server",
                           base::Error_Text(std::current_exception()));
      return Response::Build("text/html", "<H1>500 Internal Server Error</H1>",
                             500);
    }
  }

  // Makes the answer to send in `out`. Its access log line is written
  // before its last bytes are sent, so that a client that asks again once
  // answered finds its lines in order: at once when its length is known,
  // else when the stream's last piece has been read.
  void Prepare(Connection_Stream& stream, const Beast_Request& request,
               Response& response, bool new_session, bool keep,
               std::optional<Outgoing>& out_place) {
    base::Unique_Fd file = std::move(response.Body_File());
    std::unique_ptr<std::istream> body_stream =
        std::move(response.Body_Stream());
    std::optional<std::size_t> length;
    if (file.Valid()) {
      struct stat file_status {};
      if (::fstat(file.Get(), &file_status) == 0 &&
          S_ISREG(file_status.st_mode)) {
        length = static_cast<std::size_t>(file_status.st_size);
      } else {
        file.Reset();
        // The session it names still reaches the browser.
        std::string session_id = std::move(response.Session_Cookie());
        response = Response::Build("text/html",
                                   "<H1>500 Internal Server Error</H1>", 500);
        response.Set_Session_Cookie(std::move(session_id));
      }
    }
    const int status = response.Status();
    // The head's fields live in a buffer on the stack rather than in an
    // allocation each; a head that outgrows it takes more from the heap.
    std::array<std::byte, 1024> head_buffer;
    std::pmr::monotonic_buffer_resource head_memory(head_buffer.data(),
                                                    head_buffer.size());
    http::response<http::empty_body, Arena_Fields> head(
        std::piecewise_construct, std::make_tuple(),
        std::make_tuple(Fields_Allocator(&head_memory)));
    head.version(request.version());
    head.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : response.Headers()) {
      if (strcasecmp(name.c_str(), "Content-Type") == 0) continue;
      head.insert(name, value);
    }
    const std::string& content_type = response.Content_Type();
    head.set(http::field::content_type,
             content_type.empty()
                 ? boost::beast::string_view("text/plain")
                 : boost::beast::string_view(content_type.data(),
                                             content_type.size()));
    if (new_session) {
      head.insert(http::field::set_cookie,
                  std::string(kSession_Cookie) + "=" +
                      response.Session_Cookie() +
                      "; Path=/; HttpOnly; SameSite=Lax");
    }
    if (body_stream) {
      length = Stream_Length(*body_stream);
    } else if (!file.Valid()) {
      length = response.Body().size();
    }
    // No body may follow these, whatever the request.
    const bool no_body = status < 200 || status == 204 || status == 304;
    const bool send_body = !no_body && request.method() != http::verb::head;
    if (!no_body) {
      if (length) {
        head.content_length(*length);
      } else {
        head.chunked(true);
      }
    }
    // An HTTP/1.1 connection stays open unless a field says otherwise:
    // without a Connection field of the callback's, a kept one adds nothing.
    if (!keep || head.version() < 11 ||
        head.find(http::field::connection) != head.end()) {
      head.keep_alive(keep);
    }
    Outgoing& out = out_place.emplace();
    out.close = !keep;
    out.head = Head_Bytes(head);
    out.pieces[0] = Piece(out.head.data(), out.head.size());
    out.count = 1;
    Access_Log* log = access_log_.load();
    if (send_body && body_stream) {
      if (log != nullptr) {
        out.log = log;
        Append_Access_Line_Start(out.log_line, request, stream.Remote_Address(),
                                 status);
      }
      out.stream = std::move(body_stream);
      out.stream_left = length;
      out.chunk.resize(kStream_Chunk);
      out.stream_done = false;
      // The first piece leaves with the head.
      if (!Read_Piece(out)) {
        out.count = 0;
        out.close = true;
      }
      return;
    }
    if (send_body && file.Valid()) {
      out.file = std::move(file);
      out.file_left = *length;
    } else if (send_body) {
      std::string_view body = response.Body();
      // A shared body stays where it is; an owned one moves with its text.
      if (response.Body_Shared()) {
        out.shared_body = std::move(response.Body_Shared());
      } else {
        out.body = std::move(response.Body_Text());
        body = out.body;
      }
      out.pieces[1] = Piece(body.data(), body.size());
      out.count = 2;
    }
    if (log != nullptr) {
      // Written at once, from a buffer of the thread's that keeps its room
      // from one answer to the next.
      thread_local std::string line;
      line.clear();
      Append_Access_Line_Start(line, request, stream.Remote_Address(), status);
      Append_Log_Bytes(line, length.value_or(0));
      log->Write(line);
    }
  }

  // Reads the next piece of `out`'s stream into its pieces; false when the
  // stream fails or ends before its length.
  static bool Read_Piece(Outgoing& out) {
    if (out.count == 0) out.next = out.pieces.data();
    iovec* at = out.next + out.count;
    const std::size_t want = out.stream_left
                                 ? std::min(*out.stream_left, out.chunk.size())
                                 : out.chunk.size();
    std::size_t got = 0;
    if (want > 0) {
      out.stream->read(out.chunk.data(), static_cast<std::streamsize>(want));
      got = static_cast<std::size_t>(out.stream->gcount());
    }
    // A file that shrank while it is sent fails the answer.
    if (out.stream_left && got < want) return false;
    const bool last = out.stream_left ? *out.stream_left == got : got < want;
    if (!out.stream_left) {
      if (got > 0) {
        int size_length = std::snprintf(out.size_line.data(),
                                        out.size_line.size(), "%zx\r\n", got);
        *at++ =
            Piece(out.size_line.data(), static_cast<std::size_t>(size_length));
        *at++ = Piece(out.chunk.data(), got);
        *at++ = Piece("\r\n", 2);
      }
      if (last) *at++ = Piece("0\r\n\r\n", 5);
    } else {
      if (got > 0) *at++ = Piece(out.chunk.data(), got);
      *out.stream_left -= got;
    }
    out.count = static_cast<std::size_t>(at - out.next);
    out.stream_bytes += got;
    if (last) {
      out.stream_done = true;
      out.stream.reset();
      if (out.log != nullptr) out.Log_Line(out.stream_bytes);
    }
    return true;
  }

  // Sends on what the socket takes of `out`.
  static Connection_Stream::Sent Send_On(Connection_Stream& stream,
                                         Outgoing& out) {
    using Sent = Connection_Stream::Sent;
    while (true) {
      Sent sent = stream.Send(out.next, out.count);
      if (sent != Sent::All) return sent;
      if (out.file_left > 0) {
        sent = stream.Send_File(out.file.Get(), out.offset, out.file_left);
        if (sent != Sent::All) return sent;
      }
      if (out.stream_done) return Sent::All;
      if (!Read_Piece(out)) return Sent::Failed;
    }
  }

  // Start and Shutdown hold it throughout.
  mutable base::Mutex control_mutex_;
  bool running_ GUARDED_BY(control_mutex_) = false;
  std::thread acceptor_ GUARDED_BY(control_mutex_);
  int port_ GUARDED_BY(control_mutex_) = 0;
  // Written by Start and Shutdown under control_mutex_ while no thread that
  // serves runs; the accept thread and the workers read them without it.
  Server_Config config_;
  Callback callback_;
  int listener_ = -1;
  int accept_wake_ = -1;  // eventfd, readable once stopping
  std::unique_ptr<Connection_Reactor> reactor_;

  // The access log the workers write to, read without a lock; every log
  // started is kept until Shutdown, as a worker may still be writing to one
  // that another start replaced.
  std::atomic<Access_Log*> access_log_{nullptr};
  mutable base::Mutex log_mutex_ ACQUIRED_AFTER(control_mutex_);
  std::vector<std::unique_ptr<Access_Log>> access_logs_ GUARDED_BY(log_mutex_);
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

void Server::Start(const Server_Config& config, Callback callback) {
  impl_->Start(config, std::move(callback));
}
void Server::Start_Access_Log(const std::string& file_prefix) {
  impl_->Start_Access_Log(file_prefix);
}
std::string Server::Access_Log_File() const { return impl_->Access_Log_File(); }
void Server::Shutdown() { impl_->Shutdown(); }
bool Server::Is_Running() const { return impl_->Is_Running(); }
int Server::Port() const { return impl_->Port(); }

}  // namespace web
