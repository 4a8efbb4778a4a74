#include "web/server.h"

#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "web/connection.h"
#include "web/net_log.h"
#include "web/reactor.h"
#include "web/session.h"
#include "web/url.h"

namespace web {

namespace {

// Idle connections hold no thread; the time only bounds their number.
constexpr time_t kKeep_Alive_Seconds = 1;
constexpr std::size_t kKeep_Alive_Requests = 1000;
// Largest request body taken (the forms of the pages are far smaller).
constexpr std::size_t kMax_Body = 4 * 1024 * 1024;
constexpr std::size_t kStream_Chunk = 64 * 1024;
constexpr std::size_t kNo_Seek = static_cast<std::size_t>(-1);

constexpr char kSession_Cookie[] = "AWS";

// Hands each accepted connection to the reactor on the accept thread
// (through process_and_close_socket), instead of a thread of its own.
// Thread-compatible: only the accept thread uses it.
class Inline_Queue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The engine, with access to its listening socket and its connection loop.
// Thread-safe as the engine is.
class Engine : public httplib::Server {
 public:
  // The engine listens with a backlog of 5; a burst of connections would
  // see dropped SYNs and retries.
  void Widen_Backlog() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }

  // `workers` threads serve the connections: at most that many requests
  // run at once. Before listening.
  void Start_Reactor(std::size_t workers) {
    Connection_Reactor::Settings settings;
    settings.workers = workers;
    settings.keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
    settings.max_requests = keep_alive_max_count_;
    settings.read_timeout = std::chrono::seconds(read_timeout_sec_) +
                            std::chrono::microseconds(read_timeout_usec_);
    reactor_ = std::make_unique<Connection_Reactor>(
        settings, [this](Connection_Stream& stream, bool last) {
          bool closed = false;
          bool ok = process_request(stream, last, closed, kNo_Setup);
          ok = stream.Flush() && ok;
          return ok && !closed;
        });
  }

  // After the accept loop has ended: waits for the requests being served
  // and closes every connection.
  void Stop_Reactor() {
    if (reactor_) reactor_->Stop();
  }

 private:
  // The engine's own loop runs a thread per connection, polls before every
  // read and every send, asks the peer's and its own address again for
  // every request, and sends an answer's head and body apart; it also
  // drops the bytes of a pipelined request. The reactor over
  // Connection_Stream does none of that: requests are still read, routed
  // and answered by the engine.
  bool process_and_close_socket(socket_t sock) override {
    if (reactor_) {
      reactor_->Add(sock);
    } else {
      ::close(sock);
    }
    return true;
  }

  static inline const std::function<void(httplib::Request&)> kNo_Setup;
  std::unique_ptr<Connection_Reactor> reactor_;
};

struct File_Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Appends one line per request and flushes it. Thread-safe.
class Access_Log {
 public:
  explicit Access_Log(std::string path) : path_(std::move(path)) {
    file_.reset(std::fopen(path_.c_str(), "a"));
    if (!file_) {
      throw Server_Error("web-server: cannot open the access log " + path_ +
                         ": " + std::strerror(errno));
    }
  }
  const std::string& Path() const { return path_; }
  void Write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_.get());
    std::fflush(file_.get());
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::unique_ptr<std::FILE, File_Closer> file_;
};

// Outside input in a log line: no quote, backslash or control byte.
std::string Log_Safe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Access_Line(const httplib::Request& req,
                        const httplib::Response& res) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[64];
  std::strftime(date, sizeof(date), "%d/%b/%Y:%H:%M:%S %z", &local);
  Request::Fields fields;
  for (const auto& [name, value] : req.headers) {
    if (name.size() == 13 &&
        strncasecmp(name.c_str(), "Authorization", 13) == 0) {
      fields.headers.emplace_back(name, value);
    }
  }
  std::string user = Request(std::move(fields)).Authorization_Name();
  std::size_t bytes = !res.body.empty() ? res.body.size() : res.content_length_;
  return Log_Safe(req.remote_addr) + " - " +
         (user.empty() ? std::string("-") : Log_Safe(user)) + " [" + date +
         "] \"" + Log_Safe(req.method) + " " + Log_Safe(req.target) + " " +
         Log_Safe(req.version) + "\" " + std::to_string(res.status) + " " +
         (bytes == 0 ? std::string("-") : std::to_string(bytes)) + "\n";
}

// The session id of the "AWS" cookie, "" when there is none of our form.
std::string Session_Cookie(const httplib::Request& req) {
  std::size_t count = req.get_header_value_count("Cookie");
  for (std::size_t n = 0; n < count; ++n) {
    std::string cookies = req.get_header_value("Cookie", n);
    std::size_t start = 0;
    while (start < cookies.size()) {
      std::size_t end = cookies.find(';', start);
      if (end == std::string::npos) end = cookies.size();
      std::string_view pair(cookies.data() + start, end - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      constexpr std::string_view kPrefix = "AWS=";
      if (pair.substr(0, kPrefix.size()) == kPrefix) {
        std::string_view id = pair.substr(kPrefix.size());
        bool ours =
            id.size() == 32 &&
            id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
        if (ours) return std::string(id);
      }
      start = end + 1;
    }
  }
  return std::string();
}

void Send(Response response, httplib::Response& res) {
  res.status = response.Status();
  for (const auto& [name, value] : response.Headers()) {
    res.set_header(name.c_str(), value);
  }
  const std::string type = response.Content_Type().empty()
                               ? std::string("text/plain")
                               : response.Content_Type();
  if (!response.Is_Stream()) {
    // What set_content does, without copying the body.
    res.body = std::move(response.Body_Text());
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", type);
    return;
  }
  std::shared_ptr<std::istream> stream(std::move(response.Body_Stream()));
  // Reads the piece at `offset` (ranges may ask for any) into the sink;
  // *end at the end of the stream. Streams without a known length
  // are read in order and never asked to seek.
  auto read_piece = [stream](std::size_t offset, std::size_t length,
                             httplib::DataSink& sink, bool* end) {
    if (offset != kNo_Seek &&
        stream->tellg() != static_cast<std::streamoff>(offset)) {
      stream->clear();
      stream->seekg(static_cast<std::streamoff>(offset));
    }
    std::vector<char> buffer(std::min(length, kStream_Chunk));
    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = stream->gcount();
    *end = got < static_cast<std::streamsize>(buffer.size());
    return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
  };
  // The length is known for files: then a plain answer with a
  // Content-Length, else a chunked one.
  stream->seekg(0, std::ios::end);
  std::streamoff end = stream->tellg();
  stream->seekg(0, std::ios::beg);
  if (end >= 0 && *stream) {
    res.set_content_provider(
        static_cast<std::size_t>(end), type.c_str(),
        [read_piece](std::size_t offset, std::size_t length,
                     httplib::DataSink& sink) {
          bool at_end = false;
          // A file that shrank while sent fails the answer.
          return read_piece(offset, length, sink, &at_end);
        },
        [stream](bool) {});
  } else {
    stream->clear();
    res.set_chunked_content_provider(
        type.c_str(),
        [read_piece](std::size_t, httplib::DataSink& sink) {
          bool at_end = false;
          bool wrote = read_piece(kNo_Seek, kStream_Chunk, sink, &at_end);
          if (at_end) {
            sink.done();
            return true;
          }
          return wrote;
        },
        [stream](bool) {});
  }
}

}  // namespace

std::string Version_Text() {
  return std::string("Pelmor web library 1.0 (cpp-httplib ") +
         CPPHTTPLIB_VERSION + ")";
}

class Server::Impl {
 public:
  ~Impl() { Shutdown(); }

  void Start(const Server_Config& config, Callback callback) {
    if (config.max_connections < 1) {
      throw base::Constraint_Error(
          "web-server: the number of connections must be at least 1");
    }
    if (config.port < 0 || config.port > 65535) {
      throw base::Constraint_Error("web-server: port out of range: " +
                                   std::to_string(config.port));
    }
    std::lock_guard lock(control_mutex_);
    if (engine_)
      throw Server_Error("web-server: " + config.name + " already runs");
    config_ = config;
    callback_ = std::move(callback);
    auto engine = std::make_unique<Engine>();
    Configure(*engine);
    int port = config.port;
    errno = 0;
    bool bound = false;
    if (port == 0) {
      port = engine->bind_to_any_port(config.host);
      bound = port > 0;
    } else {
      bound = engine->bind_to_port(config.host, port);
    }
    if (!bound) {
      int error = errno;
      throw Server_Error("web-server: " + config.name + " cannot listen on " +
                         config.host + ":" + std::to_string(config.port) +
                         (error != 0 ? std::string(": ") + std::strerror(error)
                                     : std::string()));
    }
    engine->Widen_Backlog();
    engine->Start_Reactor(static_cast<std::size_t>(config.max_connections));
    port_ = port;
    if (config.sessions) {
      session::Store& store = session::Default_Store();
      store.Set_Lifetime(config.session_lifetime);
      store.Start_Cleaner(config.session_cleanup_interval);
    }
    engine_ = std::move(engine);
    listener_done_ = false;
    listener_ = std::thread([this, engine = engine_.get()] {
      engine->listen_after_bind();
      listener_done_ = true;
    });
    // The engine ignores a stop before its accept loop has begun.
    while (!engine_->is_running() && !listener_done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Start_Access_Log(const std::string& file_prefix) {
    std::lock_guard lock(control_mutex_);
    std::string name =
        (file_prefix.empty() ? config_.name : file_prefix) + "-access.log";
    std::filesystem::path path =
        config_.log_file_directory.empty()
            ? std::filesystem::path(name)
            : std::filesystem::path(config_.log_file_directory) / name;
    auto log = std::make_shared<Access_Log>(path.string());
    std::lock_guard log_lock(log_mutex_);
    access_log_ = std::move(log);
  }

  std::string Access_Log_File() const {
    std::lock_guard lock(log_mutex_);
    return access_log_ ? access_log_->Path() : std::string();
  }

  void Shutdown() {
    std::lock_guard lock(control_mutex_);
    if (!engine_) return;
    engine_->stop();
    if (listener_.joinable()) listener_.join();
    engine_->Stop_Reactor();
    engine_.reset();
    if (config_.sessions) session::Default_Store().Stop_Cleaner();
    std::lock_guard log_lock(log_mutex_);
    access_log_.reset();
  }

  bool Is_Running() const {
    std::lock_guard lock(control_mutex_);
    return engine_ != nullptr;
  }

  int Port() const {
    std::lock_guard lock(control_mutex_);
    return port_;
  }

 private:
  void Configure(Engine& engine) {
    engine.new_task_queue = [] { return new Inline_Queue(); };
    engine.set_tcp_nodelay(true);
    // SO_REUSEADDR only: the engine's SO_REUSEPORT would let a second
    // server share a port that is already in use.
    engine.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    engine.set_keep_alive_timeout(kKeep_Alive_Seconds);
    engine.set_keep_alive_max_count(kKeep_Alive_Requests);
    engine.set_payload_max_length(kMax_Body);
    // Requests without a body go to the callback before the engine's
    // routing, which would match every path against a regular expression.
    engine.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
          bool has_body = req.has_header("Transfer-Encoding") ||
                          (req.has_header("Content-Length") &&
                           req.get_header_value("Content-Length") != "0");
          if ((req.method != "GET" && req.method != "HEAD") || has_body) {
            return httplib::Server::HandlerResponse::Unhandled;
          }
          Handle(req, res, "");
          return httplib::Server::HandlerResponse::Handled;
        });
    // The rest: every path, "[\s\S]" also taking line breaks.
    const char* kAny = "[\\s\\S]*";
    engine.Get(kAny, [this](const httplib::Request& req,
                            httplib::Response& res) { Handle(req, res, ""); });
    engine.Post(kAny,
                [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
                  // Reading the body here, not through the engine, keeps forms
                  // with many fields: the engine refuses form bodies above 8
                  // KB.
                  std::string body;
                  bool too_big = false;
                  reader([&](const char* data, std::size_t length) {
                    if (body.size() + length > kMax_Body) {
                      too_big = true;
                      return false;
                    }
                    body.append(data, length);
                    return true;
                  });
                  if (too_big) {
                    res.status = 413;
                    res.set_header("Connection", "close");
                    res.set_content("Request body too large", "text/plain");
                    return;
                  }
                  Handle(req, res, body);
                });
    engine.set_logger(
        [this](const httplib::Request& req, const httplib::Response& res) {
          std::shared_ptr<Access_Log> log;
          {
            std::lock_guard lock(log_mutex_);
            log = access_log_;
          }
          if (log) log->Write(Access_Line(req, res));
        });
  }

  void Handle(const httplib::Request& req, httplib::Response& res,
              const std::string& body) {
    // The engine compresses text answers for clients that accept it; the
    // answers must go out as they are. The request object is the engine's
    // own non-const one, so removing the header is sound.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

    try {
      url::Normalize_Path(req.path);
    } catch (const url::URL_Error&) {
      res.status = 400;
      res.set_content("<H1>400 Bad Request</H1>", "text/html");
      return;
    }

    Request::Fields fields;
    fields.method = req.method;
    fields.uri = req.path;
    fields.target = req.target;
    fields.peer_address = req.remote_addr;
    fields.parameters = Parameter_List(config_.case_sensitive_parameters);
    std::size_t question = req.target.find('?');
    if (question != std::string::npos) {
      for (auto& [name, value] : url::Decode_Query(
               std::string_view(req.target).substr(question + 1))) {
        fields.parameters.Add(std::move(name), std::move(value));
      }
    }
    std::string content_type = req.get_header_value("Content-Type");
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    if (!body.empty() && content_type.size() >= kForm.size() &&
        strncasecmp(content_type.c_str(), kForm.data(), kForm.size()) == 0) {
      for (auto& [name, value] : url::Decode_Query(body)) {
        fields.parameters.Add(std::move(name), std::move(value));
      }
    }
    fields.headers.reserve(req.headers.size());
    for (const auto& header : req.headers) fields.headers.push_back(header);

    bool new_session = false;
    if (config_.sessions) {
      session::Store& store = session::Default_Store();
      std::string id = Session_Cookie(req);
      if (id.empty() || !store.Touch(id)) {
        id = store.Create();
        new_session = true;
      }
      fields.session_id = std::move(id);
    }
    std::string session_id = fields.session_id;

    Response response;
    try {
      Request request(std::move(fields));
      response = callback_(request);
    } catch (...) {
      vek::log::error::Log("web-server",
                           base::Error_Text(std::current_exception()));
      response = Response::Build("text/html",
                                 "<H1>500 Internal Server Error</H1>", 500);
    }
    if (new_session) {
      res.set_header("Set-Cookie", std::string(kSession_Cookie) + "=" +
                                       session_id + "; Path=/; HttpOnly");
    }
    Send(std::move(response), res);
  }

  mutable std::mutex control_mutex_;  // Start, Shutdown, the fields below
  Server_Config config_;
  Callback callback_;
  std::unique_ptr<Engine> engine_;
  std::thread listener_;
  std::atomic<bool> listener_done_{false};
  int port_ = 0;

  mutable std::mutex log_mutex_;
  std::shared_ptr<Access_Log> access_log_;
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
