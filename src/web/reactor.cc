#include "web/reactor.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/processors.h"
#include "web/net_log.h"

namespace web {

namespace {

// The id of the stop event; connections count from 1.
constexpr std::uint64_t kWake_Id = 0;
constexpr std::chrono::milliseconds kMin_Sweep_Period{10};
// A request served this long counts as blocked, and the monitor looks
// that often while requests are served.
constexpr std::chrono::milliseconds kBlocked{1};
constexpr std::chrono::milliseconds kTick{1};

[[noreturn]] void Throw_Errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::int64_t Nanoseconds(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             time.time_since_epoch())
      .count();
}

std::int64_t Now_Nanoseconds() {
  return Nanoseconds(std::chrono::steady_clock::now());
}

}  // namespace

bool Connection_Reactor::Request_Waiting(const Connection& connection) {
  // Its readiness event waits for a free worker: it is not idle.
  if (connection.reading) return false;
  int waiting = 0;
  return ::ioctl(connection.sock, FIONREAD, &waiting) == 0 && waiting > 0;
}

Connection_Reactor::Connection::~Connection() {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  net_log::Event(net_log::Event_Type::Shutdown);
}

Connection_Reactor::Connection_Reactor(const Settings& settings,
                                       Make_Protocol make_protocol)
    : settings_(settings), make_protocol_(std::move(make_protocol)) {
  const std::size_t worker_count = std::max<std::size_t>(settings_.workers, 1);
  if (settings_.max_open == 0) {
    settings_.max_open = std::max<std::size_t>(1024, 16 * worker_count);
  }
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) Throw_Errno("epoll_create1");
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    int error = errno;
    ::close(epoll_);
    errno = error;
    Throw_Errno("eventfd");
  }
  // Level-triggered: once written, every worker sees it.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWake_Id;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  base_turns_ =
      std::min(static_cast<std::size_t>(base::Processors()), worker_count);
  allowed_turns_ = base_turns_;
  try {
    states_.reserve(worker_count);
    workers_.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i) {
      states_.push_back(std::make_unique<Worker_State>());
      Worker_State* state = states_.back().get();
      workers_.emplace_back([this, state] { Work(*state); });
    }
    monitor_ = std::thread([this] { Monitor(); });
  } catch (...) {
    Stop();
    throw;
  }
}

Connection_Reactor::~Connection_Reactor() { Stop(); }

void Connection_Reactor::Add(int sock) {
  // Told before a worker can see the connection, so that its closing is
  // never told first.
  net_log::Event(net_log::Event_Type::Accept_Socket);
  auto connection = std::make_unique<Connection>(sock, settings_.max_buffered,
                                                 make_protocol_());
  // Declared before the lock, so that they close after it is released.
  std::unique_ptr<Connection> oldest;
  bool first = false;
  {
    base::MutexLock lock(mutex_);
    if (stopping_) return;
    if (connections_.size() >= settings_.max_open) {
      auto pick = connections_.end();
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->second->busy) continue;
        if (pick == connections_.end() ||
            it->second->since < pick->second->since) {
          pick = it;
        }
      }
      // All being served: the newcomer is the one to go.
      if (pick == connections_.end()) return;
      oldest = Take_Locked(pick);
    }
    connection->since = std::chrono::steady_clock::now();
    std::uint64_t id = next_id_++;
    epoll_event event{};
    // Edge-triggered: a connection stays in the set from here to its
    // end, with no call per request to arm it again.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &event) != 0) return;
    connections_.emplace(id, std::move(connection));
    first = ++open_ == 1;
  }
  // The monitor sleeps without deadlines to watch while nothing is open.
  if (first && monitor_asleep_.load()) {
    base::MutexLock lock(turn_mutex_);
    monitor_wake_.Signal();
  }
}

void Connection_Reactor::Stop(std::chrono::milliseconds grace) {
  std::vector<std::unique_ptr<Connection>> waiting;
  {
    base::MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Connections being served close when their worker is done with them.
    waiting = Take_Expired_Locked(Time::max());
  }
  {
    base::MutexLock lock(turn_mutex_);
    stop_flag_ = true;
  }
  turn_free_.SignalAll();
  monitor_wake_.SignalAll();
  std::uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof(one)) < 0) {
    // The counter cannot overflow from one write; nothing to do.
  }
  waiting.clear();
  {
    base::MutexLock lock(mutex_);
    const Time deadline = std::chrono::steady_clock::now() + grace;
    while (busy_ != 0 && served_.WaitUntil(mutex_, deadline)) {
    }
    if (busy_ != 0) {
      // Sends and receives fail from here on; a handler still running
      // finishes and finds its connection gone.
      for (auto& [id, connection] : connections_) {
        if (connection->busy) ::shutdown(connection->sock, SHUT_RDWR);
      }
    }
  }
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (monitor_.joinable()) monitor_.join();
  Connection_Map left;
  {
    base::MutexLock lock(mutex_);
    left.swap(connections_);
  }
  left.clear();
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
  wake_ = epoll_ = -1;
}

bool Connection_Reactor::Take_Turn() {
  base::MutexLock lock(turn_mutex_);
  while (!stop_flag_ && turns_ >= allowed_turns_) turn_free_.Wait(turn_mutex_);
  if (stop_flag_) return false;
  ++turns_;
  return true;
}

void Connection_Reactor::Work(Worker_State& state) {
  if (!Take_Turn()) return;
  while (true) {
    // One event at a time: an event taken is served by the worker that
    // took it, while the others stay free for the next.
    epoll_event event{};
    int ready = ::epoll_wait(epoll_, &event, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || event.data.u64 == kWake_Id) return;
    Serve_Event(event.data.u64, state,
                (event.events & (EPOLLRDHUP | EPOLLHUP)) != 0);
    // A worker let in for a blocked one: the first to finish gives its
    // turn back.
    if (turns_ > allowed_turns_) {
      bool turn_given_back = false;
      {
        base::MutexLock lock(turn_mutex_);
        if (turns_ > allowed_turns_) {
          --turns_;
          turn_given_back = true;
        }
      }
      if (turn_given_back && !Take_Turn()) return;
    }
  }
}

void Connection_Reactor::Serve_Event(std::uint64_t id, Worker_State& state,
                                     bool hung_up) {
  Connection* connection = nullptr;
  {
    base::MutexLock lock(mutex_);
    // Gone when it was closed after it became ready.
    auto it = connections_.find(id);
    if (it == connections_.end() || stopping_) return;
    if (it->second->busy) {
      it->second->pending = true;
      return;
    }
    connection = it->second.get();
    connection->busy = true;
    connection->pending = false;
    ++busy_;
  }
  const Time started = std::chrono::steady_clock::now();
  state.serving_since.store(Nanoseconds(started));
  if (monitor_asleep_.load()) {
    base::MutexLock lock(turn_mutex_);
    monitor_wake_.Signal();
  }
  bool keep = true;
  Progress progress = connection->reading ? Progress::Reading : Progress::Idle;
  bool answered = false;
  // An event may be stale (what it told of was served with an earlier
  // one), so the connection is read without waiting first.
  while (true) {
    Connection_Stream::Arrival arrival = connection->stream.Read_Arrived();
    if (arrival == Connection_Stream::Arrival::Ended) {
      keep = false;
      break;
    }
    if (arrival == Connection_Stream::Arrival::Some) {
      progress = connection->protocol->Serve(connection->stream, stop_flag_);
      if (progress == Progress::Close) {
        keep = false;
        break;
      }
      if (progress == Progress::Reading_New || progress == Progress::Idle) {
        answered = true;
      }
    }
    // Every byte that arrived must be taken before the connection waits
    // again, or its request would wait for an arrival that never comes.
    base::MutexLock lock(mutex_);
    if (stopping_) {
      keep = false;
      break;
    }
    // A full buffer that took nothing more waits for the protocol's
    // deadline, not for another read. A peer that sent its last bytes and
    // its end together: the end is read once they are answered, as no
    // further event tells it.
    if (connection->pending || hung_up ||
        (arrival == Connection_Stream::Arrival::Some &&
         connection->stream.May_Hold_More())) {
      connection->pending = false;
      hung_up = false;
      continue;
    }
    const Time now = std::chrono::steady_clock::now();
    if (progress == Progress::Idle) {
      connection->reading = false;
      connection->since = now;
    } else if (progress == Progress::Reading_New || answered) {
      connection->reading = true;
      connection->since = now;
    } else if (!connection->reading) {
      connection->reading = true;
      connection->since = started;
    }
    connection->busy = false;
    --busy_;
    break;
  }
  state.serving_since.store(0);
  if (keep) {
    // Woken here too: Stop may wait for the last busy one.
    served_.SignalAll();
    return;
  }
  std::unique_ptr<Connection> done;
  {
    base::MutexLock lock(mutex_);
    --busy_;
    done = Take_Locked(connections_.find(id));
  }
  served_.SignalAll();
}

void Connection_Reactor::Rebalance_Locked() {
  const std::int64_t now = Now_Nanoseconds();
  const std::int64_t blocked =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kBlocked).count();
  std::size_t stuck = 0;
  for (const auto& state : states_) {
    std::int64_t since = state->serving_since.load(std::memory_order_relaxed);
    if (since != 0 && now - since >= blocked) ++stuck;
  }
  allowed_turns_ = std::min(base_turns_ + stuck, states_.size());
  for (std::size_t turn = turns_; turn < allowed_turns_; ++turn) {
    turn_free_.Signal();
  }
}

void Connection_Reactor::Monitor() {
  const auto sweep_period = std::max<std::chrono::steady_clock::duration>(
      kMin_Sweep_Period,
      std::min(settings_.keep_alive, settings_.read_timeout) / 4);
  auto next_sweep = std::chrono::steady_clock::now() + sweep_period;
  // Held but while the sweep closes connections.
  turn_mutex_.Lock();
  while (!stop_flag_) {
    // While nothing is served, only the sweeps wake the monitor, and only
    // while connections are open; the first worker to serve, or the first
    // connection, wakes it. The flag is set before the states are read and
    // a worker writes its state before it reads the flag (both
    // sequentially consistent), so one of the two sees the other.
    monitor_asleep_ = true;
    bool serving = std::any_of(states_.begin(), states_.end(), [](auto& state) {
      return state->serving_since.load() != 0;
    });
    if (serving) {
      monitor_asleep_ = false;
      monitor_wake_.WaitUntil(turn_mutex_,
                              std::chrono::steady_clock::now() + kTick);
    } else if (open_.load() == 0) {
      monitor_wake_.Wait(turn_mutex_);
    } else {
      monitor_wake_.WaitUntil(turn_mutex_, next_sweep);
    }
    monitor_asleep_ = false;
    if (stop_flag_) break;
    Rebalance_Locked();
    if (std::chrono::steady_clock::now() >= next_sweep) {
      turn_mutex_.Unlock();
      Close_Expired();
      turn_mutex_.Lock();
      next_sweep = std::chrono::steady_clock::now() + sweep_period;
    }
  }
  turn_mutex_.Unlock();
}

void Connection_Reactor::Close_Expired() {
  // Declared before the lock, so they close after it is released.
  std::vector<std::unique_ptr<Connection>> expired;
  base::MutexLock lock(mutex_);
  expired = Take_Expired_Locked(std::chrono::steady_clock::now());
}

std::unique_ptr<Connection_Reactor::Connection> Connection_Reactor::Take_Locked(
    Connection_Map::iterator it) {
  std::unique_ptr<Connection> connection = std::move(it->second);
  connections_.erase(it);
  --open_;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->sock, nullptr);
  return connection;
}

std::vector<std::unique_ptr<Connection_Reactor::Connection>>
Connection_Reactor::Take_Expired_Locked(Time now) {
  std::vector<std::unique_ptr<Connection>> taken;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    const Connection& connection = *it->second;
    if (!connection.busy) {
      const auto limit =
          connection.reading ? settings_.read_timeout : settings_.keep_alive;
      if (now == Time::max() ||
          (now - connection.since >= limit && !Request_Waiting(connection))) {
        taken.push_back(Take_Locked(it));
      }
    }
    it = next;
  }
  return taken;
}

}  // namespace web
