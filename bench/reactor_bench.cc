// A newcomer's cost when the reactor is at its cap of open connections:
// Add() of one more accepted socket while 8,000 are held, which closes one
// of them or refuses the newcomer, all under the reactor's mutex. Held
// connections are either idle (the usual case: the oldest goes) or
// writing answers whose peers left their send queues empty for over a
// second (each is looked at again, and none may go). Needs a descriptor
// limit of about 16,100; the soft limit is raised to the hard one. Build in
// Release for figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>
#include <utility>

#include "web/reactor.h"

namespace {

using Progress = web::Connection_Reactor::Progress;

constexpr int kHeld = 8000;

// Takes whatever arrives and says `answer`: Idle, or Writing as if its
// answer waited for the socket.
class Held_Protocol final : public web::Connection_Reactor::Protocol {
 public:
  explicit Held_Protocol(Progress answer) : answer_(answer) {}
  Progress Serve(web::Connection_Stream& stream,
                 const std::atomic<bool>&) override {
    stream.Consume(stream.Buffered().size());
    return answer_;
  }

 private:
  Progress answer_;
};

// A listener on the loopback and the connections made to it: the client
// ends are kept here, the accepted ends go to the reactor.
class Loopback {
 public:
  Loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address_;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address_), size) != 0 ||
        ::listen(listener_, 1024) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_),
                      &size) != 0) {
      std::perror("listener");
      std::exit(1);
    }
  }
  ~Loopback() {
    for (int client : clients_) ::close(client);
    ::close(listener_);
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Connects a client; returns the accepted, non-blocking end.
  int Connect() {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address_),
                                sizeof address_) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    const int accepted =
        ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      std::perror("accept");
      std::exit(1);
    }
    clients_.push_back(client);
    return accepted;
  }
  // Closes the oldest client end, whose accepted end the reactor closed.
  void Close_Oldest() {
    ::close(clients_.front());
    clients_.pop_front();
  }
  const std::deque<int>& Clients() const { return clients_; }

 private:
  int listener_ = -1;
  sockaddr_in address_{};
  std::deque<int> clients_;
};

void Raise_Limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::unique_ptr<web::Connection_Reactor> Make_Reactor(Progress answer) {
  web::Connection_Reactor::Settings settings;
  settings.workers = 2;
  settings.keep_alive = std::chrono::hours(1);
  settings.read_timeout = std::chrono::hours(1);
  settings.write_timeout = std::chrono::hours(1);
  settings.max_open = kHeld;
  return std::make_unique<web::Connection_Reactor>(
      settings, [answer] { return std::make_unique<Held_Protocol>(answer); });
}

// 8,000 idle connections: the newcomer closes the oldest.
void BM_NewcomerAtTheCapAmongIdle(benchmark::State& state) {
  Raise_Limit();
  Loopback loopback;
  auto reactor = Make_Reactor(Progress::Idle);
  for (int i = 0; i < kHeld; ++i) reactor->Add(loopback.Connect());
  for (auto _ : state) {
    state.PauseTiming();
    const int newcomer = loopback.Connect();
    state.ResumeTiming();
    reactor->Add(newcomer);
    state.PauseTiming();
    loopback.Close_Oldest();
    state.ResumeTiming();
  }
  state.counters["held"] = kHeld;
  reactor->Stop();
}
BENCHMARK(BM_NewcomerAtTheCapAmongIdle)->Unit(benchmark::kMicrosecond);

// 8,000 connections writing for over a second with empty send queues:
// each counts as stuck until its queue is looked at, which shows its peer
// waits for us, so none may go and the newcomer is refused.
void BM_NewcomerAtTheCapAmongStuck(benchmark::State& state) {
  using namespace std::chrono_literals;
  Raise_Limit();
  Loopback loopback;
  auto reactor = Make_Reactor(Progress::Writing);
  for (int i = 0; i < kHeld; ++i) reactor->Add(loopback.Connect());
  for (int client : loopback.Clients()) ::send(client, "x", 1, MSG_NOSIGNAL);
  std::this_thread::sleep_for(1500ms);  // served, and writing since
  for (auto _ : state) {
    state.PauseTiming();
    // Stuck again by age: the newcomer before counted them from then.
    std::this_thread::sleep_for(1100ms);
    const int newcomer = loopback.Connect();
    state.ResumeTiming();
    reactor->Add(newcomer);
  }
  state.counters["held"] = kHeld;
  reactor->Stop();
}
BENCHMARK(BM_NewcomerAtTheCapAmongStuck)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
