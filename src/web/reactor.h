// Serves the accepted connections of one server with a fixed set of worker
// threads that wait together on one epoll set. Internal to the web library.
#ifndef WEB_REACTOR_H_
#define WEB_REACTOR_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/blocking_region.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "web/connection.h"

namespace web {

// An idle keep-alive connection holds no thread, and neither does one whose
// request has only partly arrived, nor one whose answer waits for its peer
// to read: bytes are taken and sent as the socket allows. Only as many
// workers as the process has processors wait for ready connections; a
// worker that has answered takes the next ready connection without
// sleeping, so a busy server switches threads far less often than with a
// thread per connection. A worker that serves one request for longer (a
// thumbnail being built, a mail being sent) no longer counts: a monitor
// notices it within a few milliseconds and lets a waiting worker in, so up
// to `workers` requests still run at once. A worker that says it waits
// without using the processor (a base::Blocking_Region) leaves its place at
// once: another thread takes it, started when none is free, and the worker
// counts again when its wait ends. The monitor sleeps while no request is
// served.
//
// A connection is served by one worker at a time; one with bytes waiting is
// never idle. A connection whose answer is not all sent reads no further
// request until it has gone. Deadlines: an idle connection closes after the
// keep-alive time, counted from when its peer has taken every byte sent; a
// request must arrive whole within the read timeout, counted from its first
// byte; an answer's peer is closed once its send queue has not fallen for
// the write timeout, and one that keeps taking bytes is served to the end
// however slowly. Past `max_open` connections the oldest idle one closes,
// else the oldest partly read one, else the stuck one whose send queue has
// not fallen for the longest time: stuck once it has not fallen for a
// second, or at once when a megabyte waits in it while further requests
// wait behind its answer. One whose request waits for a worker, or whose
// peer still takes its answer, is kept, and the newcomer is sent
// `refusal` and closed instead.
// Thread-safe. Stop (or the destructor) waits for the requests being served.
class Connection_Reactor {
 public:
  // What a connection's protocol reports after taking the bytes that
  // arrived.
  enum class Progress {
    Idle,         // every request answered
    Reading,      // a request begun before this call is still incomplete
    Reading_New,  // requests were answered, and a later one has begun
    Writing,      // the socket takes no more of an answer for now
    Close,        // the connection must close
  };

  // The protocol state of one connection. One thread at a time.
  class Protocol {
   public:
    virtual ~Protocol() = default;
    // Sends on the answer in progress, if any, then takes the bytes
    // buffered in `stream`, answering each request that is complete; says
    // Writing, and takes no further request, while the socket takes no more
    // of an answer. Answers no further request once `stopping` is set.
    virtual Progress Serve(Connection_Stream& stream,
                           const std::atomic<bool>& stopping) = 0;
  };
  using Make_Protocol = std::function<std::unique_ptr<Protocol>()>;

  struct Settings {
    std::size_t workers = 1;
    std::chrono::milliseconds keep_alive{1000};
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds write_timeout{5000};
    // 0: the larger of 1024 and 16 x workers.
    std::size_t max_open = 0;
    // Bytes held unread per connection (a request head must fit).
    std::size_t max_buffered = 64 * 1024;
    // Sent to a newcomer refused for want of room, before it is closed.
    std::string refusal;
  };

  // Starts the workers. Throws std::system_error when the epoll set or a
  // thread cannot be made.
  Connection_Reactor(const Settings& settings, Make_Protocol make_protocol);
  ~Connection_Reactor();
  Connection_Reactor(const Connection_Reactor&) = delete;
  Connection_Reactor& operator=(const Connection_Reactor&) = delete;

  // Takes an accepted non-blocking socket; it is closed when done, at once
  // after Stop.
  void Add(int sock) EXCLUDES(mutex_, turn_mutex_);

  // Closes the connections not being served and lets the requests being
  // served finish, and their answers be sent; after `grace` shuts down the
  // sockets of those left, tells the waits of their handlers to give up
  // (base::Blocking_Stop_Requested), waits for the handlers and ends the
  // workers. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0))
      EXCLUDES(mutex_, turn_mutex_);

 private:
  using Time = std::chrono::steady_clock::time_point;

  // busy, pending, reading, writing, draining, unsent and since are
  // guarded by the reactor's mutex_, which the analysis cannot name from
  // here.
  struct Connection {
    int sock;
    Connection_Stream stream;
    std::unique_ptr<Protocol> protocol;
    bool busy = false;
    // Bytes arrived while it was served: the epoll set tells each arrival
    // once (edge-triggered), so the worker serving it must look again.
    bool pending = false;
    bool reading = false;  // a request has partly arrived
    bool writing = false;  // an answer waits for the socket
    // Idle, and its peer had not taken the whole answer when its
    // keep-alive time ran out or room was wanted: idle only from when it
    // has.
    bool draining = false;
    // The send queue when last looked at, while writing or draining.
    int unsent = 0;
    // Idle since, the partial request's first byte, or, while writing or
    // draining, when the send queue last fell or took more.
    Time since;
    std::uint64_t sent = 0;  // the stream's Bytes_Sent() then
    // Room in the socket is watched (the serving worker's own).
    bool room_watched = false;
    Connection(int socket, std::size_t max_buffered,
               std::unique_ptr<Protocol> made)
        : sock(socket),
          stream(socket, max_buffered),
          protocol(std::move(made)) {}
    // Shuts the socket down, closes it and tells the network log; never
    // under a lock of the reactor.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
  };

  // What the monitor reads of a worker: since when (steady clock, in
  // nanoseconds) it serves a connection, 0 while it does not; and whether
  // it waits in a blocking region. The hooks of the worker's thread.
  class Worker_State final : public base::Blocking_Hooks {
   public:
    explicit Worker_State(Connection_Reactor& reactor) : reactor_(reactor) {}
    void Enter_Blocking() override;
    void Leave_Blocking() override;
    bool Stopping() const override;

    std::atomic<std::int64_t> serving_since{0};
    std::atomic<bool> blocking{false};

    // A ready connection taken from the epoll set.
    struct Ready {
      std::uint64_t id = 0;
      bool hung_up = false;
    };
    // Most events one wait takes: each wait is a system call, and under
    // load several connections are ready at once.
    static constexpr int kBatch = 8;
    // The events of the worker's last wait not served yet. The worker
    // serves them in turn; those left when it serves one too long, enters
    // a blocking region or gives its turn back are handed back to the set
    // (Hand_Back), so that none waits behind a slow request.
    base::Mutex batch_mutex;
    std::array<Ready, kBatch> batch GUARDED_BY(batch_mutex){};
    int next GUARDED_BY(batch_mutex) = 0;
    int end GUARDED_BY(batch_mutex) = 0;

   private:
    Connection_Reactor& reactor_;
  };

  // Starts one more worker thread.
  void Start_Worker_Locked() REQUIRES(turn_mutex_);
  void Work(Worker_State& state) EXCLUDES(mutex_, turn_mutex_);
  // Waits until this worker may wait for connections; false when stopping.
  bool Take_Turn() EXCLUDES(turn_mutex_);
  // Serves one ready connection until nothing more has arrived, then
  // leaves it waiting or closes it; `hung_up` when the event told of the
  // peer's end.
  void Serve_Event(std::uint64_t id, Worker_State& state, bool hung_up)
      EXCLUDES(mutex_, turn_mutex_);
  // The next event of the worker's batch to serve, if any.
  static std::optional<Worker_State::Ready> Take_Next(Worker_State& state);
  // Gives the events of the worker's batch not served yet back to the epoll
  // set, each told again while its connection is ready.
  void Hand_Back(Worker_State& state) EXCLUDES(mutex_);
  void Monitor() EXCLUDES(mutex_, turn_mutex_);
  void Enter_Blocking(Worker_State& state) EXCLUDES(turn_mutex_);
  void Leave_Blocking(Worker_State& state) EXCLUDES(turn_mutex_);
  // Lets waiting workers in for the ones serving too long.
  void Rebalance_Locked() REQUIRES(turn_mutex_);
  void Close_Expired() EXCLUDES(mutex_);
  // True when an idle connection has bytes that no worker has read yet.
  static bool Request_Waiting(const Connection& connection);

  using Connection_Map =
      std::unordered_map<std::uint64_t, std::unique_ptr<Connection>>;
  // Removes the connection from the map and the set; the caller closes it
  // by dropping it once the lock is released.
  std::unique_ptr<Connection> Take_Locked(Connection_Map::iterator it)
      REQUIRES(mutex_);
  // Takes the connections not being served whose deadline is before `now`
  // (for Time::max(), all of them but those whose answer is being sent).
  std::vector<std::unique_ptr<Connection>> Take_Expired_Locked(Time now)
      REQUIRES(mutex_);
  // Sends the refusal to a newcomer that finds no room; the caller then
  // closes it.
  void Refuse(int sock) const;
  // Takes out the connection to close to make room for a newcomer (see the
  // class comment for which), or returns null when none may go. On the way
  // it brings up to date what it learns of those it looks at: an idle one
  // whose peer still takes its last answer becomes draining, and a stuck
  // one whose send queue fell counts from `now`. Costs one walk over the
  // connections, and for each one looked at, oldest first, a heap step
  // and at most two system calls.
  std::unique_ptr<Connection> Evict_For_Newcomer_Locked(Time now)
      REQUIRES(mutex_);
  // Whether a connection that is writing or draining counts as stuck.
  static bool Stuck(const Connection& connection, Time now);
  // True while a request is served or an answer is being sent.
  bool In_Progress_Locked() const REQUIRES(mutex_);

  Settings settings_;
  Make_Protocol make_protocol_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd, readable once stopping

  base::Mutex mutex_;     // the connections
  base::CondVar served_;  // a busy connection was let go
  Connection_Map connections_ GUARDED_BY(mutex_);
  // Evict_For_Newcomer_Locked's lists, kept so that a newcomer at the cap
  // allocates nothing: connections by their `since`.
  using Candidate = std::pair<Time, Connection_Map::iterator>;
  std::vector<Candidate> idle_candidates_ GUARDED_BY(mutex_);
  std::vector<Candidate> stuck_candidates_ GUARDED_BY(mutex_);
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::size_t busy_ GUARDED_BY(mutex_) = 0;
  std::atomic<std::size_t> open_{0};

  // The turns to wait on the epoll set: `turns_` workers hold one, at most
  // `allowed_turns_`. The atomics are written under turn_mutex_ and read
  // also without it.
  base::Mutex turn_mutex_;
  base::CondVar turn_free_;
  base::CondVar monitor_wake_;
  std::size_t base_turns_ = 1;  // set before the threads start
  std::atomic<std::size_t> turns_{0};
  std::atomic<std::size_t> allowed_turns_{1};
  std::atomic<bool> monitor_asleep_{false};

  // stopping_, set under turn_mutex_ and read without a lock
  std::atomic<bool> stop_flag_{false};
  // Set once the grace of a stop has passed: long waits give up.
  std::atomic<bool> cut_flag_{false};
  // Set under turn_mutex_ when the workers must end.
  std::atomic<bool> exit_flag_{false};
  // Workers in a blocking region.
  std::size_t blocking_ GUARDED_BY(turn_mutex_) = 0;
  std::vector<std::unique_ptr<Worker_State>> states_ GUARDED_BY(turn_mutex_);
  std::vector<std::thread> workers_ GUARDED_BY(turn_mutex_);
  std::thread monitor_;
};

// Raises the process's soft limit of open descriptors towards its hard
// limit, as far as the largest connection cap needs, when it can; returns
// the soft limit in force. Thread-safe.
std::uint64_t Raise_Descriptor_Limit();

// How many connections may stay open under `descriptor_limit`: each may
// hold its socket and the file it sends, and room is left for the rest of
// the process.
std::size_t Connection_Cap(std::uint64_t descriptor_limit);

}  // namespace web

#endif  // WEB_REACTOR_H_
