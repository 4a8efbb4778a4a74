#include "web/net_log.h"

#include <atomic>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace web::net_log {

namespace {

struct Callbacks {
  base::Mutex mutex;
  // Written under the mutex; read without it to skip the lock.
  std::atomic<bool> active{false};
  Event_Callback event GUARDED_BY(mutex);
  Error_Callback error GUARDED_BY(mutex);
};

Callbacks& The_Callbacks() {
  static Callbacks callbacks;
  return callbacks;
}

// Calls the callback `which` with `argument`. It is copied under the lock
// and called outside it, so that it may stop or restart the logging.
template <typename Callback, typename Argument>
void Tell(Callback Callbacks::*which, const Argument& argument) {
  Callbacks& callbacks = The_Callbacks();
  // Most requests run with logging off: skip the lock then.
  if (!callbacks.active) return;
  Callback callback;
  {
    base::MutexLock lock(callbacks.mutex);
    callback = callbacks.*which;
  }
  if (callback) callback(argument);
}

}  // namespace

const char* Image(Event_Type event) {
  switch (event) {
    case Event_Type::Connect:
      return "CONNECT";
    case Event_Type::Accept_Socket:
      return "ACCEPT_SOCKET";
    case Event_Type::Shutdown:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

void Start(Event_Callback event, Error_Callback error) {
  Callbacks& callbacks = The_Callbacks();
  base::MutexLock lock(callbacks.mutex);
  callbacks.event = std::move(event);
  callbacks.error = std::move(error);
  callbacks.active = true;
}

void Stop() {
  Callbacks& callbacks = The_Callbacks();
  base::MutexLock lock(callbacks.mutex);
  callbacks.active = false;
  callbacks.event = nullptr;
  callbacks.error = nullptr;
}

bool Is_Active() { return The_Callbacks().active; }

void Event(Event_Type event) { Tell(&Callbacks::event, event); }

void Error(const std::string& message) { Tell(&Callbacks::error, message); }

}  // namespace web::net_log
