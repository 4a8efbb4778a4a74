// Serves the accepted connections of one server with a fixed set of worker
// threads that wait together on one epoll set. Internal to the web library.
#ifndef WEB_REACTOR_H_
#define WEB_REACTOR_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/connection.h"

namespace web {

// An idle keep-alive connection holds no thread. Only as many workers as
// the process has processors wait for ready connections; a worker that has
// answered takes the next ready connection without sleeping, so a busy
// server switches threads far less often than with a thread per
// connection. A worker that serves one request for longer (a thumbnail
// being built, a slow client, a mail being sent) no longer counts: a monitor
// notices it within a few milliseconds and lets a waiting worker in, so up
// to `workers` requests still run at once. A connection is served by one
// worker at a time, request by request while bytes of a further request
// are buffered; then it waits in the set again. Idle connections close
// after the keep-alive time; a connection closes after `max_requests`
// requests.
// Thread-safe. Stop (or the destructor) waits for the requests being served.
class Connection_Reactor {
 public:
  // Serves one request of the stream; `last` when it is the connection's
  // last one. Answers whether the connection stays open.
  using Serve = std::function<bool(Connection_Stream& stream, bool last)>;

  struct Settings {
    std::size_t workers = 1;
    std::chrono::milliseconds keep_alive{1000};
    std::size_t max_requests = 1000;
    // Bounds the waits for the rest of a request (see Connection_Stream).
    std::chrono::microseconds read_timeout{5000000};
  };

  // Starts the workers. Throws std::system_error when the epoll set or a
  // thread cannot be made.
  Connection_Reactor(const Settings& settings, Serve serve);
  ~Connection_Reactor();
  Connection_Reactor(const Connection_Reactor&) = delete;
  Connection_Reactor& operator=(const Connection_Reactor&) = delete;

  // Takes an accepted socket; it is closed when done, at once after Stop.
  void Add(socket_t sock);

  // Closes the idle connections and ends the workers once their current
  // requests are answered. Idempotent.
  void Stop();

 private:
  struct Connection {
    socket_t sock;
    Connection_Stream stream;
    std::size_t left;  // requests still taken
    bool busy = false;
    // Bytes arrived while it was served: the epoll set tells each arrival
    // once (edge-triggered), so the worker serving it must look again.
    bool pending = false;
    std::chrono::steady_clock::time_point idle_since;
    Connection(socket_t s, std::chrono::microseconds read_timeout,
               std::size_t max_requests)
        : sock(s), stream(s, read_timeout), left(max_requests) {}
    // Shuts the socket down, closes it and tells the network log; never
    // under a lock of the reactor.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
  };

  // What the monitor reads of a worker: since when (steady clock, in
  // nanoseconds) it serves a connection, 0 while it does not.
  struct Worker_State {
    std::atomic<std::int64_t> serving_since{0};
  };

  void Work(Worker_State& state);
  // Waits until this worker may wait for connections; false when stopping.
  bool Take_Turn();
  // The next connection of the ready queue; false when it is empty.
  bool Take_Ready(std::uint64_t& id);
  // Serves one ready connection until nothing more has arrived, then
  // leaves it idle or closes it.
  void Serve_Event(std::uint64_t id, Worker_State& state);
  // Answers the connection's requests until none is buffered; false when
  // it must close.
  bool Serve_Ready(Connection& connection);
  void Monitor();
  // With turn_mutex_ held: lets waiting workers in for the ones serving
  // too long.
  void Rebalance_Locked();
  void Close_Idle();

  using Connection_Map =
      std::unordered_map<std::uint64_t, std::unique_ptr<Connection>>;
  // With mutex_ held: removes the connection from the map and the set; the
  // caller closes it by dropping it once the lock is released.
  std::unique_ptr<Connection> Take_Locked(Connection_Map::iterator it);
  // With mutex_ held: takes the connections not being served that have
  // been idle since before `idle_before`.
  std::vector<std::unique_ptr<Connection>> Take_Idle_Locked(
      std::chrono::steady_clock::time_point idle_before);

  Settings settings_;
  Serve serve_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd, readable once stopping

  std::mutex mutex_;  // the connections
  Connection_Map connections_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;  // guarded by mutex_
  // Ready connections taken from the set by a worker for others, oldest
  // first; has_ready_ tells without the lock whether it may hold any.
  std::deque<std::uint64_t> ready_;  // guarded by mutex_
  std::atomic<bool> has_ready_{false};

  // The turns to wait on the epoll set: `turns_` workers hold one, at most
  // `allowed_turns_`. Written under turn_mutex_, read also without it.
  std::mutex turn_mutex_;
  std::condition_variable turn_free_;
  std::condition_variable monitor_wake_;
  std::size_t base_turns_ = 1;
  std::atomic<std::size_t> turns_{0};
  std::atomic<std::size_t> allowed_turns_{1};
  std::atomic<bool> monitor_asleep_{false};

  std::atomic<bool> stop_flag_{false};  // stopping_, read without a lock
  std::vector<std::unique_ptr<Worker_State>> states_;
  std::vector<std::thread> workers_;
  std::thread monitor_;
};

}  // namespace web

#endif  // WEB_REACTOR_H_
