#include "web/reactor.h"

#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
// Most worker threads: the places of `workers` plus those that waits in
// blocking regions left. Far above what the thumbnail build queue lets wait
// (four per processor); beyond it a waiting worker keeps its place.
constexpr std::size_t kMax_Workers = 1024;
// What a connection waits on: arrivals and its peer's end, and once an
// answer first waited for the socket, room in it too. Edge-triggered: a
// connection stays in the set from its start to its end, with no call per
// request to arm it again; room is told only after a send found the socket
// full. Room is not watched from the start: a new socket has room at once,
// which would wake a worker for nothing.
constexpr std::uint32_t kConnection_Events = EPOLLIN | EPOLLRDHUP | EPOLLET;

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

// Descriptors kept for the rest of the process: listener, epoll set and
// wake descriptors, the thumbnail databases, the logs, the pictures being
// read for thumbnails and the mail connections.
constexpr std::uint64_t kReserved_Descriptors = 128;
// Descriptors one connection may hold: its socket and the file it sends.
constexpr std::uint64_t kDescriptors_Per_Connection = 2;
// Under a tiny limit a few browsers are still served; accepting pauses
// while no descriptor is left.
constexpr std::size_t kMin_Connections = 8;
// Each open connection holds a read buffer of 16 KB: 128 MB at most.
constexpr std::size_t kMax_Connections = 8192;
// At the cap, a connection whose send queue has not fallen for this long
// makes room for a newcomer; so does one that pipelines without reading
// once this much of its answers waits in the queue.
constexpr std::chrono::seconds kStuck_After{1};
constexpr int kStuck_Queue = 1024 * 1024;

}  // namespace

std::uint64_t Raise_Descriptor_Limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMin_Connections;
  // What the largest cap needs, not more: the limit passes to children,
  // and some of them walk every possible descriptor.
  const rlim_t wanted = std::min<rlim_t>(
      limit.rlim_max,
      kReserved_Descriptors + kDescriptors_Per_Connection * kMax_Connections);
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::size_t Connection_Cap(std::uint64_t descriptor_limit) {
  if (descriptor_limit <= kReserved_Descriptors) return kMin_Connections;
  const std::uint64_t cap =
      (descriptor_limit - kReserved_Descriptors) / kDescriptors_Per_Connection;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(cap, kMin_Connections, kMax_Connections));
}

bool Connection_Reactor::Request_Waiting(const Connection& connection) {
  // Its readiness event waits for a free worker: it is not idle.
  if (connection.reading || connection.writing) return false;
  int waiting = 0;
  return ::ioctl(connection.sock, FIONREAD, &waiting) == 0 && waiting > 0;
}

namespace {

// The bytes sent that the peer has not taken yet: the kernel still holds
// them.
int Unsent_Bytes(int sock) {
  int unsent = 0;
  return ::ioctl(sock, SIOCOUTQ, &unsent) == 0 ? unsent : 0;
}

// Looks at the send queue of `sock` again: when it has fallen below
// `unsent`, the peer took bytes, and `since` moves to `now`; so it does
// while the queue is empty, as the peer then waits for us. A slow peer
// with a large send buffer takes bytes long before the socket has room
// for the next send, so sends alone would not tell it.
void Watch_Queue(int sock, int& unsent,
                 std::chrono::steady_clock::time_point& since,
                 std::chrono::steady_clock::time_point now) {
  const int queued = Unsent_Bytes(sock);
  if (queued < unsent || queued == 0) since = now;
  unsent = queued;
}

}  // namespace

void Connection_Reactor::Worker_State::Enter_Blocking() {
  // Its other connections are not held up by the wait.
  reactor_.Hand_Back(*this);
  reactor_.Enter_Blocking(*this);
}

void Connection_Reactor::Worker_State::Leave_Blocking() {
  reactor_.Leave_Blocking(*this);
}

bool Connection_Reactor::Worker_State::Stopping() const {
  return reactor_.cut_flag_.load();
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
  settings_.workers = worker_count;
  base_turns_ =
      std::min(static_cast<std::size_t>(base::Processors()), worker_count);
  allowed_turns_ = base_turns_;
  try {
    {
      base::MutexLock lock(turn_mutex_);
      for (std::size_t i = 0; i < worker_count; ++i) Start_Worker_Locked();
    }
    monitor_ = std::thread([this] { Monitor(); });
  } catch (...) {
    Stop();
    throw;
  }
}

Connection_Reactor::~Connection_Reactor() { Stop(); }

void Connection_Reactor::Start_Worker_Locked() {
  auto state = std::make_unique<Worker_State>(*this);
  Worker_State* worker = state.get();
  states_.push_back(std::move(state));
  try {
    workers_.emplace_back([this, worker] {
      base::Scoped_Blocking_Hooks hooks(worker);
      Work(*worker);
    });
  } catch (...) {
    states_.pop_back();
    throw;
  }
}

void Connection_Reactor::Add(int sock) {
  // Told before a worker can see the connection, so that its closing is
  // never told first.
  net_log::Event(net_log::Event_Type::Accept_Socket);
  auto connection = std::make_unique<Connection>(sock, settings_.max_buffered,
                                                 make_protocol_());
  // Declared before the lock, so that they close after it is released.
  std::unique_ptr<Connection> oldest;
  bool first = false;
  bool refused = false;
  {
    base::MutexLock lock(mutex_);
    if (stopping_) return;
    const Time now = std::chrono::steady_clock::now();
    if (connections_.size() >= settings_.max_open) {
      oldest = Evict_For_Newcomer_Locked(now);
      // None may go: the newcomer is the one to go.
      refused = oldest == nullptr;
    }
    if (!refused) {
      connection->since = now;
      std::uint64_t id = next_id_++;
      epoll_event event{};
      event.events = kConnection_Events;
      event.data.u64 = id;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &event) != 0) return;
      connections_.emplace(id, std::move(connection));
      first = ++open_ == 1;
    }
  }
  if (refused) {
    Refuse(sock);
    return;
  }
  // The monitor sleeps without deadlines to watch while nothing is open.
  if (first && monitor_asleep_.load()) {
    base::MutexLock lock(turn_mutex_);
    monitor_wake_.Signal();
  }
}

void Connection_Reactor::Refuse(int sock) const {
  if (!settings_.refusal.empty()) {
    ::send(sock, settings_.refusal.data(), settings_.refusal.size(),
           MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // What the peer sent is read before the socket closes: closed with
  // bytes unread, it would be reset, and the refusal could be lost.
  ::shutdown(sock, SHUT_WR);
  std::array<char, 4096> unread;
  for (int piece = 0; piece < 16; ++piece) {
    if (::recv(sock, unread.data(), unread.size(), MSG_DONTWAIT) <= 0) break;
  }
}

void Connection_Reactor::Stop(std::chrono::milliseconds grace) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    base::MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Connections being served close when their worker is done with them,
    // and those being written once their answer has gone.
    closing = Take_Expired_Locked(Time::max());
  }
  {
    base::MutexLock lock(turn_mutex_);
    stop_flag_ = true;
  }
  closing.clear();
  {
    base::MutexLock lock(mutex_);
    const Time deadline = std::chrono::steady_clock::now() + grace;
    while (In_Progress_Locked() && served_.WaitUntil(mutex_, deadline)) {
    }
    if (In_Progress_Locked()) {
      // Sends and receives fail from here on; a handler still running
      // finishes and finds its connection gone.
      cut_flag_ = true;
      for (auto it = connections_.begin(); it != connections_.end();) {
        auto next = std::next(it);
        if (it->second->busy) {
          ::shutdown(it->second->sock, SHUT_RDWR);
        } else {
          closing.push_back(Take_Locked(it));
        }
        it = next;
      }
    }
  }
  closing.clear();
  std::vector<std::thread> workers;
  {
    base::MutexLock lock(turn_mutex_);
    exit_flag_ = true;
    workers.swap(workers_);
  }
  turn_free_.SignalAll();
  monitor_wake_.SignalAll();
  std::uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof(one)) < 0) {
    // The counter cannot overflow from one write; nothing to do.
  }
  for (std::thread& worker : workers) {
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

bool Connection_Reactor::In_Progress_Locked() const {
  if (busy_ != 0) return true;
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& entry) { return entry.second->writing; });
}

bool Connection_Reactor::Take_Turn() {
  base::MutexLock lock(turn_mutex_);
  while (!exit_flag_ && turns_ >= allowed_turns_) turn_free_.Wait(turn_mutex_);
  if (exit_flag_) return false;
  ++turns_;
  return true;
}

void Connection_Reactor::Work(Worker_State& state) {
  // A file sent to a peer that has gone fails with EPIPE, not a signal
  // that would end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  if (!Take_Turn()) return;
  std::array<epoll_event, Worker_State::kBatch> events{};
  while (true) {
    const int ready = ::epoll_wait(epoll_, events.data(),
                                   static_cast<int>(events.size()), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    {
      base::MutexLock lock(state.batch_mutex);
      state.next = state.end = 0;
      for (int k = 0; k < ready; ++k) {
        if (events[k].data.u64 == kWake_Id) return;
        state.batch[state.end++] = {
            events[k].data.u64,
            (events[k].events & (EPOLLRDHUP | EPOLLHUP)) != 0};
      }
    }
    while (const auto ready_connection = Take_Next(state)) {
      Serve_Event(ready_connection->id, state, ready_connection->hung_up);
      // A worker let in for a blocked one: the first to finish gives its
      // turn back, and the rest of its batch with it.
      if (turns_ > allowed_turns_) {
        bool turn_given_back = false;
        {
          base::MutexLock lock(turn_mutex_);
          if (turns_ > allowed_turns_) {
            --turns_;
            turn_given_back = true;
          }
        }
        if (turn_given_back) {
          Hand_Back(state);
          if (!Take_Turn()) return;
        }
      }
    }
  }
}

std::optional<Connection_Reactor::Worker_State::Ready>
Connection_Reactor::Take_Next(Worker_State& state) {
  base::MutexLock lock(state.batch_mutex);
  if (state.next == state.end) return std::nullopt;
  return state.batch[state.next++];
}

void Connection_Reactor::Hand_Back(Worker_State& state) {
  std::array<Worker_State::Ready, Worker_State::kBatch> left;
  int count = 0;
  {
    base::MutexLock lock(state.batch_mutex);
    while (state.next < state.end) left[count++] = state.batch[state.next++];
  }
  if (count == 0) return;
  base::MutexLock lock(mutex_);
  for (int k = 0; k < count; ++k) {
    auto it = connections_.find(left[k].id);
    // Closed meanwhile.
    if (it == connections_.end()) continue;
    Connection& connection = *it->second;
    // Its worker reads it again before letting it go.
    if (connection.busy) {
      connection.pending = true;
      continue;
    }
    // Edge-triggered: set again, the connection is told once more to a
    // waiting worker while it is ready.
    epoll_event event{};
    event.events =
        kConnection_Events | (connection.room_watched ? EPOLLOUT : 0u);
    event.data.u64 = left[k].id;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.sock, &event);
  }
}

void Connection_Reactor::Serve_Event(std::uint64_t id, Worker_State& state,
                                     bool hung_up) {
  Connection* connection = nullptr;
  bool writing = false;
  {
    base::MutexLock lock(mutex_);
    // Gone when it was closed after it became ready.
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // Once stopping, only answers being sent go on.
    if (stopping_ && !it->second->writing) return;
    if (it->second->busy) {
      it->second->pending = true;
      return;
    }
    connection = it->second.get();
    connection->busy = true;
    connection->pending = false;
    writing = connection->writing;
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
  bool served = false;
  // An event may be stale (what it told of was served with an earlier
  // one), so the connection is read without waiting first.
  while (true) {
    // While an answer waits for the socket, no further request is read.
    Connection_Stream::Arrival arrival = Connection_Stream::Arrival::None;
    if (!writing) {
      arrival = connection->stream.Read_Arrived();
      if (arrival == Connection_Stream::Arrival::Ended) {
        keep = false;
        break;
      }
    }
    bool drained = false;
    if (writing || arrival == Connection_Stream::Arrival::Some) {
      progress = connection->protocol->Serve(connection->stream, stop_flag_);
      if (progress == Progress::Close) {
        keep = false;
        break;
      }
      if (progress == Progress::Reading_New || progress == Progress::Idle) {
        answered = true;
      }
      // An answer that has gone: what arrived meanwhile was told by events
      // that passed unread.
      drained = writing && progress != Progress::Writing;
      writing = progress == Progress::Writing;
      served = true;
      if (writing && !connection->room_watched) {
        // Told at once if room came since the send found none.
        epoll_event event{};
        event.events = kConnection_Events | EPOLLOUT;
        event.data.u64 = id;
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection->sock, &event) != 0) {
          keep = false;
          break;
        }
        connection->room_watched = true;
      }
    }
    // Every byte that arrived must be taken before the connection waits
    // again, or its request would wait for an arrival that never comes.
    base::MutexLock lock(mutex_);
    if (stopping_ && !writing) {
      keep = false;
      break;
    }
    // A full buffer that took nothing more waits for the protocol's
    // deadline, not for another read. A peer that sent its last bytes and
    // its end together: the end is read once they are answered, as no
    // further event tells it.
    if (connection->pending || hung_up || drained ||
        (!writing && arrival == Connection_Stream::Arrival::Some &&
         connection->stream.May_Hold_More())) {
      connection->pending = false;
      hung_up = false;
      continue;
    }
    const Time now = std::chrono::steady_clock::now();
    if (writing) {
      // The write timeout counts from the last bytes the peer took: what
      // the socket took more, or what left its send queue.
      const std::uint64_t sent = connection->stream.Bytes_Sent();
      if (!connection->writing || sent != connection->sent) {
        connection->since = now;
        connection->sent = sent;
      }
      Watch_Queue(connection->sock, connection->unsent, connection->since, now);
      connection->reading = false;
    } else if (!served) {
      // A stale event: nothing changed.
    } else if (progress == Progress::Idle) {
      connection->reading = false;
      connection->since = now;
    } else if (progress == Progress::Reading_New || answered) {
      connection->reading = true;
      connection->since = now;
    } else if (!connection->reading) {
      connection->reading = true;
      connection->since = started;
    }
    connection->writing = writing;
    if (served) connection->draining = false;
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
    if (state->blocking.load(std::memory_order_relaxed)) continue;
    std::int64_t since = state->serving_since.load(std::memory_order_relaxed);
    if (since != 0 && now - since >= blocked) ++stuck;
  }
  // Workers in a blocking region hold no place.
  allowed_turns_ = std::min({base_turns_ + stuck + blocking_,
                             settings_.workers + blocking_, states_.size()});
  for (std::size_t turn = turns_; turn < allowed_turns_; ++turn) {
    turn_free_.Signal();
  }
}

void Connection_Reactor::Enter_Blocking(Worker_State& state) {
  base::MutexLock lock(turn_mutex_);
  state.blocking = true;
  ++blocking_;
  // The place it leaves goes to a thread that waits for a turn, or to a
  // new one.
  if (!exit_flag_ && states_.size() < settings_.workers + blocking_ &&
      states_.size() < kMax_Workers) {
    try {
      Start_Worker_Locked();
    } catch (const std::system_error&) {
      // No thread to be had: the waiting worker keeps its place.
    }
  }
  Rebalance_Locked();
}

void Connection_Reactor::Leave_Blocking(Worker_State& state) {
  base::MutexLock lock(turn_mutex_);
  state.blocking = false;
  --blocking_;
  Rebalance_Locked();
}

void Connection_Reactor::Monitor() {
  const auto sweep_period = std::max<std::chrono::steady_clock::duration>(
      kMin_Sweep_Period, std::min({settings_.keep_alive, settings_.read_timeout,
                                   settings_.write_timeout}) /
                             4);
  auto next_sweep = std::chrono::steady_clock::now() + sweep_period;
  // Held but while the sweep closes connections.
  turn_mutex_.Lock();
  while (!exit_flag_) {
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
    if (exit_flag_) break;
    Rebalance_Locked();
    // Workers serving one request too long leave the rest of their batch
    // to the others.
    std::vector<Worker_State*> slow;
    const std::int64_t blocked_since =
        Now_Nanoseconds() -
        std::chrono::duration_cast<std::chrono::nanoseconds>(kBlocked).count();
    for (const auto& state : states_) {
      const std::int64_t since = state->serving_since.load();
      if (since != 0 && since <= blocked_since) slow.push_back(state.get());
    }
    if (!slow.empty()) {
      turn_mutex_.Unlock();
      for (Worker_State* state : slow) Hand_Back(*state);
      turn_mutex_.Lock();
    }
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
  {
    base::MutexLock lock(mutex_);
    expired = Take_Expired_Locked(std::chrono::steady_clock::now());
  }
  // Stop may wait for an answer that was being sent.
  if (!expired.empty()) served_.SignalAll();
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
    Connection& connection = *it->second;
    if (connection.busy) {
      it = next;
      continue;
    }
    if (now == Time::max()) {
      if (!connection.writing) taken.push_back(Take_Locked(it));
      it = next;
      continue;
    }
    if (connection.writing || connection.draining) {
      // Its peer still reads an answer, looked at each sweep: a peer that
      // takes nothing for the write timeout is closed. One draining is
      // idle from when it is done.
      Watch_Queue(connection.sock, connection.unsent, connection.since, now);
      if (connection.draining && connection.unsent == 0) {
        connection.draining = false;
        connection.since = now;
      } else if (now - connection.since >= settings_.write_timeout) {
        taken.push_back(Take_Locked(it));
      }
      it = next;
      continue;
    }
    const auto limit =
        connection.reading ? settings_.read_timeout : settings_.keep_alive;
    if (now - connection.since >= limit && !Request_Waiting(connection)) {
      const int unsent = connection.reading ? 0 : Unsent_Bytes(connection.sock);
      if (unsent > 0) {
        connection.draining = true;
        connection.unsent = unsent;
        connection.since = now;
      } else {
        taken.push_back(Take_Locked(it));
      }
    }
    it = next;
  }
  return taken;
}

bool Connection_Reactor::Stuck(const Connection& connection, Time now) {
  if (now - connection.since >= kStuck_After) return true;
  if (connection.unsent < kStuck_Queue || connection.since >= now) {
    return false;
  }
  // Further requests wait behind its answer.
  int waiting = 0;
  return !connection.stream.Buffered().empty() ||
         (::ioctl(connection.sock, FIONREAD, &waiting) == 0 && waiting > 0);
}

std::unique_ptr<Connection_Reactor::Connection>
Connection_Reactor::Evict_For_Newcomer_Locked(Time now) {
  // One walk sorts out, without a system call, the connections that may
  // go: never one being served or one whose request waits for a worker,
  // as that request is answered.
  idle_candidates_.clear();
  stuck_candidates_.clear();
  auto reading = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Connection& connection = *it->second;
    if (connection.busy) continue;
    if (connection.writing || connection.draining) {
      stuck_candidates_.emplace_back(connection.since, it);
    } else if (!connection.reading) {
      idle_candidates_.emplace_back(connection.since, it);
    } else if (reading == connections_.end() ||
               connection.since < reading->second->since) {
      reading = it;
    }
  }
  // Each kind is looked at oldest first, from a heap: only those looked at
  // pay for their order, and each costs at most two system calls, once.
  const auto later = [](const Candidate& left, const Candidate& right) {
    return left.first > right.first;
  };
  const auto take_oldest = [&later](std::vector<Candidate>& candidates) {
    std::pop_heap(candidates.begin(), candidates.end(), later);
    const Connection_Map::iterator oldest = candidates.back().second;
    candidates.pop_back();
    return oldest;
  };
  // The oldest idle connection.
  std::make_heap(idle_candidates_.begin(), idle_candidates_.end(), later);
  while (!idle_candidates_.empty()) {
    const Connection_Map::iterator it = take_oldest(idle_candidates_);
    Connection& connection = *it->second;
    if (Request_Waiting(connection)) continue;
    // Its peer still takes the last answer: from now on judged by its
    // progress, as one being written.
    connection.unsent = Unsent_Bytes(connection.sock);
    if (connection.unsent == 0) return Take_Locked(it);
    connection.draining = true;
    connection.since = now;
  }
  // Else the oldest partly read one.
  if (reading != connections_.end()) return Take_Locked(reading);
  // Else the stuck one whose send queue has not fallen for the longest
  // time, its queue looked at again before it goes: one found to have
  // fallen meanwhile counts from now, no longer stuck.
  std::make_heap(stuck_candidates_.begin(), stuck_candidates_.end(), later);
  while (!stuck_candidates_.empty()) {
    const Connection_Map::iterator it = take_oldest(stuck_candidates_);
    Connection& connection = *it->second;
    if (!Stuck(connection, now)) continue;
    Watch_Queue(connection.sock, connection.unsent, connection.since, now);
    if (connection.since != now) return Take_Locked(it);
  }
  return nullptr;
}

}  // namespace web
