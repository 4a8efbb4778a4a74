// How the server shares its workers among connections: quick requests beside
// slow ones and beside clients that do not read, more requests than workers,
// waits that leave their place, per-request deadlines, the bound on open
// connections and a bounded stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking_region.h"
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

}  // namespace
