// How the server shares its workers among connections: quick requests beside
// slow ones and beside clients that do not read, more requests than workers,
// waits that leave their place, per-request deadlines, slow readers served
// to the end, the bound on open connections and a bounded stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking_region.h"
#include "base/unique_fd.h"
#include "support/slowdown.h"
#include "test_support.h"
#include "web/net_log.h"
#include "web/reactor.h"
#include "web/server.h"
#include "web/smtp.h"

namespace {

using web_test::Raw_Connection;
using web_test::Raw_Exchange;
using web_test::Signal;
using web_test::Test_Server;
using Clock = std::chrono::steady_clock;

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
}

// A gate that slow handlers wait at until the test opens it (or kWait
// passes).
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, web_test::kWait, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Counts the server's accepts and closings while it lives.
class Socket_Events {
 public:
  Socket_Events() {
    web::net_log::Start(
        [this](web::net_log::Event_Type event) {
          if (event == web::net_log::Event_Type::Accept_Socket) accepted.Add();
          if (event == web::net_log::Event_Type::Shutdown) closed.Add();
        },
        nullptr);
  }
  ~Socket_Events() { web::net_log::Stop(); }
  Signal accepted;
  Signal closed;
};

// A server whose "/slow" requests wait at a gate; everything else answers
// at once.
struct Gated_Server {
  explicit Gated_Server(
      int workers, web::Server_Config config = Test_Server::Default_Config())
      : server(
            [this](const web::Request& request) {
              if (request.URI() == "/slow") {
                slow_entered.Add();
                gate.Wait();
              }
              return web::Response::Build("text/plain",
                                          "done " + request.URI());
            },
            With_Workers(config, workers)) {}
  static web::Server_Config With_Workers(web::Server_Config config,
                                         int workers) {
    config.max_connections = workers;
    return config;
  }
  Gate gate;
  Signal slow_entered;
  Test_Server server;
};

// Each request on a connection of its own, all sent at once; the answers
// by request.
class Clients {
 public:
  Clients(int port, const std::vector<std::string>& paths)
      : answers_(paths.size()) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      threads_.emplace_back([this, port, i, path = paths[i]] {
        answers_[i] = Raw_Exchange(port, Get(path));
        answered_.Add();
      });
    }
  }
  ~Clients() { Join(); }
  void Join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  Signal& Answered() { return answered_; }
  const std::string& Answer(std::size_t i) const { return answers_[i]; }

 private:
  std::vector<std::string> answers_;
  Signal answered_;
  std::vector<std::thread> threads_;
};

TEST(ConnectionTest, QuickRequestsAreAnsweredWhileSlowOnesRun) {
  struct Case {
    int workers, slow, quick;
  } cases[] = {{3, 1, 1}, {3, 2, 1}, {4, 1, 3}, {8, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.slow
                                    << " slow, " << c.quick << " quick");
    Gated_Server gated(c.workers);
    std::vector<std::string> slow(static_cast<std::size_t>(c.slow), "/slow");
    Clients slow_clients(gated.server.Port(), slow);
    ASSERT_TRUE(gated.slow_entered.Wait_For(c.slow));
    // Every slow request holds a worker; the free ones answer the rest
    // while the slow ones still wait.
    std::vector<std::string> quick(static_cast<std::size_t>(c.quick), "/quick");
    Clients quick_clients(gated.server.Port(), quick);
    EXPECT_TRUE(quick_clients.Answered().Wait_For(c.quick));
    EXPECT_EQ(slow_clients.Answered().Count(), 0);
    gated.gate.Open();
    quick_clients.Join();
    slow_clients.Join();
    for (int i = 0; i < c.quick; ++i) {
      EXPECT_TRUE(quick_clients.Answer(i).ends_with("\r\n\r\ndone /quick"))
          << quick_clients.Answer(i);
    }
    for (int i = 0; i < c.slow; ++i) {
      EXPECT_TRUE(slow_clients.Answer(i).ends_with("\r\n\r\ndone /slow"))
          << slow_clients.Answer(i);
    }
  }
}

// Connections that became ready together may be taken by one worker in one
// wait: a slow request among them leaves the others to the free workers,
// which answer them while it runs.
TEST(ConnectionTest, ASlowRequestHoldsBackNoneOfThoseReadyWithIt) {
  Socket_Events events;
  Gate first_gate;
  Gate slow_gate;
  Signal first_entered;
  Signal slow_entered;
  Test_Server server(
      [&](const web::Request& request) {
        if (request.URI() == "/first") {
          first_entered.Add();
          first_gate.Wait();
        } else if (request.URI() == "/slow") {
          slow_entered.Add();
          slow_gate.Wait();
        }
        return web::Response::Build("text/plain", "done " + request.URI());
      },
      Gated_Server::With_Workers(Test_Server::Default_Config(), 3));
  const int port = server.Port();
  // Every worker held: what arrives meanwhile waits, ready, in the set.
  Clients first(port, {"/first", "/first", "/first"});
  ASSERT_TRUE(first_entered.Wait_For(3));
  std::vector<std::unique_ptr<Raw_Connection>> ready;
  for (const char* path : {"/slow", "/quick", "/quick", "/quick", "/quick"}) {
    ready.push_back(std::make_unique<Raw_Connection>(port));
    ASSERT_TRUE(ready.back()->Connected());
    ready.back()->Send(Get(path));
  }
  ASSERT_TRUE(events.accepted.Wait_For(8));
  first_gate.Open();
  ASSERT_TRUE(slow_entered.Wait_For(1));
  for (std::size_t i = 1; i < ready.size(); ++i) {
    EXPECT_TRUE(ready[i]->Read_Until("done /quick")) << i;
  }
  EXPECT_EQ(ready[0]->Received(), "");
  slow_gate.Open();
  EXPECT_TRUE(ready[0]->Read_Until("done /slow"));
  first.Join();
}

// Six slow and three quick requests with three workers, as a browser
// opening a directory page sends them: the requests beyond the workers
// wait, past the keep-alive time, and each one is answered.
TEST(ConnectionTest, RequestsBeyondTheWorkersWaitAndAreAnswered) {
  Socket_Events events;
  Gated_Server gated(3);
  const int port = gated.server.Port();
  std::vector<std::string> paths = {"/slow", "/quick", "/slow",
                                    "/slow", "/quick", "/slow",
                                    "/slow", "/quick", "/slow"};
  Clients clients(port, paths);
  ASSERT_TRUE(events.accepted.Wait_For(static_cast<int>(paths.size())));
  ASSERT_TRUE(gated.slow_entered.Wait_For(1));
  // Accepted after the others and silent: once it is closed as idle, the
  // keep-alive time of every waiting connection has passed too.
  Raw_Connection sentinel(port);
  ASSERT_TRUE(sentinel.Connected());
  sentinel.Read_To_End();
  ASSERT_TRUE(events.closed.Wait_For(1));
  gated.gate.Open();
  ASSERT_TRUE(clients.Answered().Wait_For(static_cast<int>(paths.size())));
  clients.Join();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(clients.Answer(i).ends_with("\r\n\r\ndone " + paths[i]))
        << clients.Answer(i);
  }
}

TEST(ConnectionTest, RequestsThatCannotBeReadAreRefused) {
  std::atomic<int> calls{0};
  Test_Server server([&](const web::Request&) {
    ++calls;
    return web::Response::Build("text/plain", "called");
  });
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"head too long",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(66 * 1024, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"target too long",
       "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 414 "},
      {"body too large",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"no request line", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Raw_Exchange(server.Port(), c.request);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(calls, 0);
}

// A connected socket for a client that misbehaves.
class Bad_Client {
 public:
  explicit Bad_Client(int port) : connection_(port) {}
  bool Connected() const { return connection_.Connected(); }
  void Send(const std::string& bytes) { connection_.Send(bytes); }
  // Sends one byte every `step` until the server ends the connection;
  // true when it did within kWait.
  bool Dribble_Until_Closed(const std::string& bytes,
                            std::chrono::milliseconds step) {
    auto give_up = Clock::now() + web_test::kWait;
    std::size_t at = 0;
    while (Clock::now() < give_up) {
      if (at < bytes.size()) connection_.Send(bytes.substr(at++, 1));
      if (Ended_Within(step)) return true;
    }
    return false;
  }
  // True when the server ended the connection within `wait`.
  bool Ended_Within(std::chrono::milliseconds wait) {
    pollfd ready{connection_.Fd(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(connection_.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  Raw_Connection connection_;
};

TEST(ConnectionTest, SlowClientsAreClosedAtTheirDeadline) {
  web::Server_Config config = Test_Server::Default_Config();
  config.read_timeout = std::chrono::milliseconds(400);
  config.write_timeout = std::chrono::milliseconds(400);
  const std::string large(32 * 1024 * 1024, 'L');
  struct Case {
    const char* name;
    bool reads;  // dribbles its head, or never reads its answer
  } cases[] = {{"dribbling head", true}, {"never reading", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket_Events events;
    Test_Server server(
        [&](const web::Request& request) {
          return web::Response::Build(
              "text/plain", request.URI() == "/large" ? large : "quick");
        },
        config);
    Bad_Client client(server.Port());
    ASSERT_TRUE(client.Connected());
    const auto start = Clock::now();
    bool closed = false;
    if (c.reads) {
      // One byte every 50 ms: each read is quick, the request never ends.
      closed = client.Dribble_Until_Closed(
          "GET /dribble HTTP/1.1\r\nHost: h\r\nX-Slow: "
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
          std::chrono::milliseconds(50));
    } else {
      client.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
      // Its closing is the first the server tells.
      closed = events.closed.Wait_For(1);
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(elapsed, config.read_timeout);
    // Served meanwhile and afterwards.
    EXPECT_TRUE(
        Raw_Exchange(server.Port(), Get("/quick")).ends_with("\r\n\r\nquick"));
  }
}

// Shutdown cuts what clients hold after its grace period, whatever their
// own deadlines.
TEST(ConnectionTest, ShutdownEndsWithinItsGrace) {
  web::Server_Config config = Test_Server::Default_Config();
  config.read_timeout = std::chrono::seconds(60);
  config.write_timeout = std::chrono::seconds(60);
  config.stop_grace = std::chrono::milliseconds(300);
  const std::string large(32 * 1024 * 1024, 'L');
  Socket_Events events;
  auto server = std::make_unique<Test_Server>(
      [&](const web::Request&) {
        return web::Response::Build("text/plain", large);
      },
      config);
  Bad_Client reader_never(server->Port());
  Bad_Client head_only(server->Port());
  Raw_Connection idle(server->Port());
  reader_never.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  head_only.Send("GET /part HTTP/1.1\r\nHost: h\r\n");
  ASSERT_TRUE(events.accepted.Wait_For(3));
  const auto start = Clock::now();
  server->Server().Shutdown();
  const auto took = Clock::now() - start;
  // The answer being built when the stop came is waited for: its building
  // takes processor time.
  EXPECT_LT(took, config.stop_grace +
                      std::chrono::seconds(2) * test_support::kSlowdown);
  EXPECT_TRUE(events.closed.Wait_For(3));
  EXPECT_TRUE(head_only.Ended_Within(std::chrono::milliseconds(0)) ||
              head_only.Ended_Within(web_test::kWait));
}

// A protocol that answers nothing: connections stay open until closed.
class Silent_Protocol : public web::Connection_Reactor::Protocol {
 public:
  web::Connection_Reactor::Progress Serve(web::Connection_Stream& stream,
                                          const std::atomic<bool>&) override {
    stream.Consume(stream.Buffered().size());
    return web::Connection_Reactor::Progress::Idle;
  }
};

TEST(ConnectionTest, PastTheLimitTheOldestIdleConnectionCloses) {
  struct Case {
    std::size_t limit, opened;
  } cases[] = {{2, 3}, {4, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " of " << c.opened);
    web::Connection_Reactor::Settings settings;
    settings.workers = 2;
    settings.keep_alive = std::chrono::seconds(60);
    settings.max_open = c.limit;
    web::Connection_Reactor reactor(
        settings, [] { return std::make_unique<Silent_Protocol>(); });
    std::vector<int> ours;
    for (std::size_t i = 0; i < c.opened; ++i) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      reactor.Add(pair[1]);
      ours.push_back(pair[0]);
    }
    for (std::size_t i = 0; i < c.opened; ++i) {
      SCOPED_TRACE(i);
      pollfd ready{ours[i], POLLIN, 0};
      const bool closed = i < c.opened - c.limit;
      // The closed ones have ended already; the others stay open.
      EXPECT_EQ(::poll(&ready, 1, 0), closed ? 1 : 0);
      ::close(ours[i]);
    }
    reactor.Stop();
  }
}

// A client whose receive buffer is small and which reads nothing.
class Non_Reader {
 public:
  explicit Non_Reader(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    connected_ = web_test::Connect_Loopback(fd_, port);
  }
  ~Non_Reader() { ::close(fd_); }
  Non_Reader(const Non_Reader&) = delete;
  Non_Reader& operator=(const Non_Reader&) = delete;
  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Sends what the socket takes at once.
  void Send_Some(const std::string& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Waits up to kWait until the server has begun to answer (or to refuse):
  // bytes are there to read, though none is read.
  bool Wait_Answer_Begun() {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1,
                  static_cast<int>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          web_test::kWait)
                          .count())) == 1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One worker: each answer that its client does not read waits for the
// socket without the worker, and a client that pipelines requests without
// reading gets no further request read while its answer waits.
TEST(ConnectionTest, ClientsThatDoNotReadHoldNoWorker) {
  web_test::Temp_Dir dir;
  const std::string picture = (dir.Path() / "large.jpg").string();
  std::ofstream(picture, std::ios::binary) << std::string(8 << 20, 'J');
  web::Server_Config config = Test_Server::Default_Config();
  config.max_connections = 1;
  config.write_timeout = std::chrono::seconds(60);
  Signal large_asked;
  std::atomic<int> piped{0};
  Test_Server server(
      [&](const web::Request& request) {
        if (request.URI() == "/large") large_asked.Add();
        if (request.URI() == "/piped") ++piped;
        if (request.URI() == "/quick") {
          return web::Response::Build("text/plain", "quick");
        }
        return web::Response::File("image/jpeg", picture);
      },
      config);
  constexpr int kNon_Readers = 20;
  std::vector<std::unique_ptr<Non_Reader>> non_readers;
  for (int i = 0; i < kNon_Readers; ++i) {
    non_readers.push_back(std::make_unique<Non_Reader>(server.Port()));
    ASSERT_TRUE(non_readers.back()->Connected());
    non_readers.back()->Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  Non_Reader pipeliner(server.Port());
  std::string requests;
  for (int i = 0; i < 100; ++i) {
    requests += "GET /piped HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  pipeliner.Send(requests);
  ASSERT_TRUE(large_asked.Wait_For(kNon_Readers));
  EXPECT_TRUE(
      Raw_Exchange(server.Port(), Get("/quick")).ends_with("\r\n\r\nquick"));
  // The kernel holds a few megabytes of a connection's answers at most.
  EXPECT_LE(piped, 2);
}

// What the reactor tests' connections share: a gate, and what was seen.
struct Shared {
  Gate gate;
  Signal entered;   // at the gate
  Signal answered;  // answers that have gone whole
  Signal partial;   // requests begun and never ended
};

constexpr std::size_t kBulk = 100 * 1024;

// One request per byte: 'g' waits at the gate, 'b' waits at the gate in a
// blocking region, 'p' begins a request that never ends, 'q' is answered
// with kBulk bytes and any other byte with itself.
class Byte_Protocol : public web::Connection_Reactor::Protocol {
 public:
  explicit Byte_Protocol(Shared& shared) : shared_(shared) {}
  web::Connection_Reactor::Progress Serve(web::Connection_Stream& stream,
                                          const std::atomic<bool>&) override {
    using Progress = web::Connection_Reactor::Progress;
    while (true) {
      if (count_ > 0) {
        auto sent = stream.Send(next_, count_);
        if (sent == web::Connection_Stream::Sent::Blocked) {
          return Progress::Writing;
        }
        if (sent == web::Connection_Stream::Sent::Failed) {
          return Progress::Close;
        }
        shared_.answered.Add();
      }
      if (stream.Buffered().empty()) {
        return partial_ ? Progress::Reading : Progress::Idle;
      }
      const char byte = stream.Buffered().front();
      stream.Consume(1);
      answer_ = std::string(1, byte);
      if (byte == 'p') {
        partial_ = true;
        shared_.partial.Add();
        continue;
      }
      if (byte == 'g') {
        shared_.entered.Add();
        shared_.gate.Wait();
      } else if (byte == 'b') {
        base::Blocking_Region region;
        shared_.entered.Add();
        shared_.gate.Wait();
      } else if (byte == 'q') {
        answer_.assign(kBulk, 'q');
      }
      piece_ = iovec{answer_.data(), answer_.size()};
      next_ = &piece_;
      count_ = 1;
    }
  }

 private:
  Shared& shared_;
  std::string answer_;
  iovec piece_{};
  iovec* next_ = nullptr;
  std::size_t count_ = 0;
  bool partial_ = false;
};

// Our end of a connection handed to a reactor.
class Pair {
 public:
  explicit Pair(web::Connection_Reactor& reactor) {
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends);
    ours_ = ends[0];
    reactor.Add(ends[1]);
  }
  ~Pair() { ::close(ours_); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  void Send(const std::string& bytes) {
    ::send(ours_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // True when the reactor has closed its end (nothing is left to read).
  bool Closed(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pollfd ready{ours_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(ours_, &byte, 1, MSG_PEEK) == 0;
  }
  // True when the reactor has closed its end within `wait`, whatever is
  // left unread.
  bool Hung_Up(std::chrono::milliseconds wait) {
    pollfd ready{ours_, POLLRDHUP, 0};
    return ::poll(&ready, 1, static_cast<int>(wait.count())) == 1 &&
           (ready.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  // Reads `size` bytes, waiting for each at most kWait; what was read.
  std::string Read(std::size_t size) {
    std::string bytes;
    char buffer[16384];
    while (bytes.size() < size) {
      pollfd ready{ours_, POLLIN, 0};
      if (::poll(&ready, 1,
                 static_cast<int>(
                     std::chrono::milliseconds(web_test::kWait).count())) <=
          0) {
        break;
      }
      ssize_t got = ::recv(ours_, buffer,
                           std::min(sizeof(buffer), size - bytes.size()), 0);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }

 private:
  int ours_ = -1;
};

web::Connection_Reactor::Make_Protocol Byte_Protocols(Shared& shared) {
  return [&shared] { return std::make_unique<Byte_Protocol>(shared); };
}

// With one worker, waits in blocking regions each leave their place to
// another thread, and a quick request is answered beside them.
TEST(ConnectionTest, WaitsInBlockingRegionsHoldNoPlace) {
  Shared shared;
  web::Connection_Reactor::Settings settings;
  settings.workers = 1;
  web::Connection_Reactor reactor(settings, Byte_Protocols(shared));
  constexpr int kWaiting = 3;
  std::vector<std::unique_ptr<Pair>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Pair>(reactor));
    waiting.back()->Send("b");
  }
  ASSERT_TRUE(shared.entered.Wait_For(kWaiting));
  Pair quick(reactor);
  quick.Send("r");
  EXPECT_EQ(quick.Read(1), "r");
  shared.gate.Open();
  for (auto& pair : waiting) EXPECT_EQ(pair->Read(1), "b");
  reactor.Stop();
}

// Past the limit, the connection closed to make room is the oldest idle
// one, else the oldest partly read one; never one whose request waits for
// the worker, which is answered.
TEST(ConnectionTest, PastTheLimitAWaitingRequestIsKept) {
  struct Case {
    bool partly_read, idle;
    const char* closed;
  } cases[] = {{false, true, "idle"},
               {true, true, "idle"},
               {true, false, "partly read"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed + std::string(c.partly_read ? " with" : " without") +
                 " a partly read one");
    Shared shared;
    web::Connection_Reactor::Settings settings;
    settings.workers = 1;
    settings.keep_alive = std::chrono::seconds(60);
    settings.read_timeout = std::chrono::seconds(60);
    settings.max_open = 2 + (c.partly_read ? 1 : 0) + (c.idle ? 1 : 0);
    web::Connection_Reactor reactor(settings, Byte_Protocols(shared));
    std::unique_ptr<Pair> partly_read;
    if (c.partly_read) {
      partly_read = std::make_unique<Pair>(reactor);
      partly_read->Send("p");
      ASSERT_TRUE(shared.partial.Wait_For(1));
    }
    Pair served(reactor);
    served.Send("g");
    ASSERT_TRUE(shared.entered.Wait_For(1));
    // Older than the idle one, and its request waits for the worker.
    Pair waiting(reactor);
    waiting.Send("r");
    std::unique_ptr<Pair> idle;
    if (c.idle) idle = std::make_unique<Pair>(reactor);
    Pair newcomer(reactor);
    if (c.idle) {
      EXPECT_TRUE(idle->Closed());
    }
    if (partly_read) {
      EXPECT_EQ(partly_read->Closed(), !c.idle);
    }
    EXPECT_FALSE(waiting.Closed());
    EXPECT_FALSE(newcomer.Closed());
    shared.gate.Open();
    EXPECT_EQ(served.Read(1), "g");
    EXPECT_EQ(waiting.Read(1), "r");
    reactor.Stop();
  }
}

// The keep-alive time of a connection counts from when its peer has taken
// the whole answer: a peer that reads its answer late is still answered
// when it asks again.
TEST(ConnectionTest, KeepAliveCountsFromTheLastByteTaken) {
  Shared shared;
  web::Connection_Reactor::Settings settings;
  settings.workers = 1;
  settings.keep_alive = std::chrono::milliseconds(500);
  web::Connection_Reactor reactor(settings, Byte_Protocols(shared));
  Pair reader(reactor);
  reader.Send("q");
  ASSERT_TRUE(shared.answered.Wait_For(1));
  // Idle from after the answer went: once it is closed, the keep-alive
  // time since the answer has passed.
  Pair sentinel(reactor);
  ASSERT_TRUE(sentinel.Closed(web_test::kWait));
  EXPECT_EQ(reader.Read(kBulk), std::string(kBulk, 'q'));
  reader.Send("q");
  EXPECT_EQ(reader.Read(kBulk), std::string(kBulk, 'q'));
  reactor.Stop();
}

// A peer that never takes the last answer held by the kernel is closed once
// it has taken nothing for the write timeout.
TEST(ConnectionTest, APeerThatNeverTakesItsLastAnswerIsClosed) {
  Shared shared;
  web::Connection_Reactor::Settings settings;
  settings.workers = 1;
  settings.keep_alive = std::chrono::milliseconds(200);
  settings.write_timeout = std::chrono::milliseconds(200);
  web::Connection_Reactor reactor(settings, Byte_Protocols(shared));
  Pair never_reads(reactor);
  never_reads.Send("q");
  ASSERT_TRUE(shared.answered.Wait_For(1));
  EXPECT_TRUE(never_reads.Hung_Up(web_test::kWait));
  reactor.Stop();
}

// A mail server that takes connections and never says a word: the stop
// still ends within its grace and a little more.
TEST(ConnectionTest, ShutdownCutsAMailExchangeThatHangs) {
  int mail_port = 0;
  const int mute = web_test::Listen_Loopback(&mail_port);
  ASSERT_GE(mute, 0);
  web::Server_Config config = Test_Server::Default_Config();
  config.stop_grace = std::chrono::milliseconds(300);
  Signal entered;
  Signal gave_up;
  auto server = std::make_unique<Test_Server>(
      [&](const web::Request&) {
        entered.Add();
        web::smtp::Status status;
        try {
          web::smtp::Send(web::smtp::Initialize("127.0.0.1", mail_port),
                          web::smtp::E_Mail("a", "a@example.com"),
                          web::smtp::E_Mail("b", "b@example.com"), "subject",
                          "body", std::vector<web::smtp::Attachment>{}, status);
        } catch (const web::smtp::Smtp_Error&) {
          gave_up.Add();
        }
        return web::Response::Build("text/plain", "sent");
      },
      config);
  std::thread client([port = server->Port()] { Raw_Exchange(port, Get("/")); });
  ASSERT_TRUE(entered.Wait_For(1));
  const auto start = Clock::now();
  server->Server().Shutdown();
  EXPECT_LT(Clock::now() - start, config.stop_grace + std::chrono::seconds(2));
  EXPECT_EQ(gave_up.Count(), 1);
  client.join();
  ::close(mute);
}

TEST(ConnectionTest, TheConnectionCapLeavesRoomForFiles) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  } cases[] = {{40, 8}, {1024, 448}, {65536, 8192}, {1u << 30, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(web::Connection_Cap(c.limit), c.cap);
  }
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(web::Raise_Descriptor_Limit(), limit.rlim_max);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

// Asks for `path` and reads the answer at `rate` bytes a second, a slice
// every 10 ms, until the server closes or stays silent for kWait; returns
// what came. Its receive buffer is fixed and small, so that the kernel does
// not take the answer faster for it.
std::string Read_Slowly(int port, const std::string& path, std::size_t rate) {
  constexpr std::chrono::milliseconds kSlice{10};
  base::Unique_Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  int size = 64 * 1024;
  ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  if (!web_test::Connect_Loopback(sock.Get(), port)) return std::string();
  const std::string request = Get(path);
  ::send(sock.Get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  std::vector<char> buffer(16 * 1024);
  const auto start = Clock::now();
  for (std::size_t slice = 1;; ++slice) {
    // The pace of the reader, not a wait for the server.
    std::this_thread::sleep_until(start + slice * kSlice);
    const std::size_t allowed = rate * slice * kSlice.count() / 1000;
    while (answer.size() < allowed) {
      pollfd ready{sock.Get(), POLLIN, 0};
      if (::poll(&ready, 1,
                 static_cast<int>(
                     std::chrono::milliseconds(web_test::kWait).count())) !=
          1) {
        return answer;
      }
      const ssize_t got =
          ::recv(sock.Get(), buffer.data(),
                 std::min(buffer.size(), allowed - answer.size()), 0);
      if (got <= 0) return answer;
      answer.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
}

// A picture of `size` bytes that no two places of it look alike.
std::string Picture_Bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Whether `answer` is a 200 answer whose body is `body`, whole.
bool Whole_Answer(const std::string& answer, const std::string& body) {
  return answer.starts_with("HTTP/1.1 200 ") && answer.size() > body.size() &&
         answer.ends_with(body) &&
         answer.find("\r\n\r\n") == answer.size() - body.size() - 4;
}

constexpr std::size_t kPicture_Size = 4 << 20;
// Far below what loopback sockets carry, and slow enough that the room
// for the next send of a file comes long after the write timeout.
constexpr std::size_t kSlow_Rate = 512 * 1024;

// A reader that takes bytes steadily gets the whole answer, though the
// socket has room for the next send only long after the write timeout;
// one that takes nothing is closed.
TEST(ConnectionTest, ASteadySlowReaderGetsTheWholeAnswer) {
  web_test::Temp_Dir dir;
  const std::string picture = (dir.Path() / "large.jpg").string();
  const std::string bytes = Picture_Bytes(kPicture_Size);
  std::ofstream(picture, std::ios::binary) << bytes;
  web::Server_Config config = Test_Server::Default_Config();
  config.write_timeout = std::chrono::seconds(1);
  Socket_Events events;
  Test_Server server(
      [&](const web::Request&) {
        return web::Response::File("image/jpeg", picture);
      },
      config);
  const std::string answer = Read_Slowly(server.Port(), "/large", kSlow_Rate);
  EXPECT_TRUE(Whole_Answer(answer, bytes))
      << answer.size() << " bytes: " << answer.substr(0, 200);
  ASSERT_TRUE(events.closed.Wait_For(1));
  Non_Reader never_reads(server.Port());
  never_reads.Send(Get("/large"));
  EXPECT_TRUE(events.closed.Wait_For(2));
}

// A server process whose descriptor limit is `limit`; see capped_server.cc.
// One thread only.
class Capped_Server {
 public:
  Capped_Server(int limit, const std::string& picture) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    input_ = base::Unique_Fd(input[1]);
    base::Unique_Fd child_input(input[0]);
    if (::pipe2(output, O_CLOEXEC) != 0) return;
    output_ = base::Unique_Fd(output[0]);
    base::Unique_Fd child_output(output[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_input.Get(), 0);
    posix_spawn_file_actions_adddup2(&actions, child_output.Get(), 1);
    std::string program = CAPPED_SERVER;
    std::string limit_text = std::to_string(limit);
    std::string picture_path = picture;
    char* argv[] = {program.data(), limit_text.data(), picture_path.data(),
                    nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0 && Wait_For_Line("port ")) {
      port_ = std::atoi(output_text_.c_str() + output_text_.find("port ") + 5);
    }
  }
  ~Capped_Server() {
    if (pid_ <= 0) return;
    // Its handlers waiting for the input are let go by its end.
    input_.Reset();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Capped_Server(const Capped_Server&) = delete;
  Capped_Server& operator=(const Capped_Server&) = delete;

  int Port() const { return port_; }
  // True when the output has `count` lines beginning with `start` within
  // kWait.
  bool Wait_For_Line(const std::string& start, int count = 1) {
    const auto give_up = Clock::now() + web_test::kWait;
    while (Lines(start) < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - Clock::now());
      pollfd ready{output_.Get(), POLLIN, 0};
      if (left.count() <= 0 ||
          ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
        return false;
      }
      char buffer[256];
      const ssize_t got = ::read(output_.Get(), buffer, sizeof(buffer));
      if (got <= 0) return false;
      output_text_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Lets `count` held requests be answered.
  void Release(int count) {
    const std::string bytes(static_cast<std::size_t>(count), 'r');
    EXPECT_EQ(::write(input_.Get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int Lines(const std::string& start) const {
    int lines = 0;
    for (std::size_t at = 0; at < output_text_.size();) {
      if (output_text_.compare(at, start.size(), start) == 0) ++lines;
      const std::size_t end = output_text_.find('\n', at);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  base::Unique_Fd input_;
  base::Unique_Fd output_;
  std::string output_text_;
};

// Under this descriptor limit the cap is 8 connections.
constexpr int kSmall_Limit = 64;

// At the cap, clients that pipeline and never read arrive ten a second:
// they make room for newcomers, who are answered, and a steady slow reader
// is never the one closed.
TEST(ConnectionTest, AtTheCapStuckClientsMakeRoomForNewcomers) {
  web_test::Temp_Dir dir;
  const std::string picture = (dir.Path() / "large.jpg").string();
  const std::string bytes = Picture_Bytes(kPicture_Size);
  std::ofstream(picture, std::ios::binary) << bytes;
  Capped_Server server(kSmall_Limit, picture);
  ASSERT_GT(server.Port(), 0);
  const int port = server.Port();
  std::string slow_answer;
  std::thread slow_reader(
      [&] { slow_answer = Read_Slowly(port, "/large", kSlow_Rate); });
  Signal arrived;
  std::atomic<bool> stop{false};
  std::thread arrivals([&] {
    std::string requests;
    for (int i = 0; i < 2000; ++i) {
      requests += "GET /large HTTP/1.1\r\nHost: h\r\n\r\n";
    }
    std::vector<std::unique_ptr<Non_Reader>> pipeliners;
    const auto start = Clock::now();
    // Ten a second, for as long as the newcomers come; a bound all the
    // same. Each is counted once the server has begun to answer it: a
    // client whose request still waits for a worker is kept, and on a
    // loaded machine late arrivals come in bursts, which could fill the
    // cap with clients not yet served just before a newcomer.
    for (int i = 1; !stop && i <= 300; ++i) {
      pipeliners.push_back(std::make_unique<Non_Reader>(port));
      pipeliners.back()->Send_Some(requests);
      EXPECT_TRUE(pipeliners.back()->Wait_Answer_Begun());
      arrived.Add();
      std::this_thread::sleep_until(start + i * std::chrono::milliseconds(100));
    }
  });
  constexpr int kNewcomers = 4;
  for (int i = 1; i <= kNewcomers; ++i) {
    SCOPED_TRACE(i);
    // The cap is full of them by the first.
    if (!arrived.Wait_For(10 * i)) break;
    Raw_Connection newcomer(port);
    newcomer.Send(Get("/quick"));
    newcomer.Read_To_End();
    EXPECT_TRUE(newcomer.Received().starts_with("HTTP/1.1 200 ") &&
                newcomer.Received().ends_with("\r\n\r\nquick"))
        << newcomer.Received();
  }
  EXPECT_GE(arrived.Count(), 10 * kNewcomers);
  stop = true;
  arrivals.join();
  slow_reader.join();
  EXPECT_TRUE(Whole_Answer(slow_answer, bytes))
      << slow_answer.size() << " bytes: " << slow_answer.substr(0, 200);
}

// At the cap, with every connection served or waiting for a worker, a
// newcomer is told to come back.
TEST(ConnectionTest, ANewcomerRefusedAtTheCapIsToldToComeBack) {
  web_test::Temp_Dir dir;
  const std::string picture = (dir.Path() / "small.jpg").string();
  std::ofstream(picture, std::ios::binary) << "J";
  Capped_Server server(kSmall_Limit, picture);
  ASSERT_GT(server.Port(), 0);
  // The cap: three held by the workers, five waiting for them.
  constexpr int kHeld = 8;
  std::vector<std::unique_ptr<Raw_Connection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Raw_Connection>(server.Port()));
    held.back()->Send(Get("/hold"));
  }
  ASSERT_TRUE(server.Wait_For_Line("hold", 3));
  Raw_Connection newcomer(server.Port());
  newcomer.Send(Get("/quick"));
  newcomer.Read_To_End();
  EXPECT_TRUE(newcomer.Received().starts_with("HTTP/1.1 503 "))
      << newcomer.Received();
  EXPECT_NE(newcomer.Received().find("\r\nRetry-After: 1\r\n"),
            std::string::npos);
  server.Release(kHeld);
  for (auto& connection : held) {
    connection->Read_To_End();
    EXPECT_TRUE(connection->Received().ends_with("\r\n\r\nquick"))
        << connection->Received();
  }
}

}  // namespace
