#include "web/net_log.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace web::net_log {

namespace {

struct Callbacks {
  std::mutex mutex;
  std::atomic<bool> active{false};
  Event_Callback event;
  Error_Callback error;
};

Callbacks& The_Callbacks() {
  static Callbacks callbacks;
  return callbacks;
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
  std::lock_guard lock(callbacks.mutex);
  callbacks.event = std::move(event);
  callbacks.error = std::move(error);
  callbacks.active = true;
}

void Stop() {
  Callbacks& callbacks = The_Callbacks();
  std::lock_guard lock(callbacks.mutex);
  callbacks.active = false;
  callbacks.event = nullptr;
  callbacks.error = nullptr;
}

bool Is_Active() { return The_Callbacks().active; }

void Event(Event_Type event) {
  Callbacks& callbacks = The_Callbacks();
  // Most requests run with logging off: skip the lock then.
  if (!callbacks.active) return;
  Event_Callback callback;
  {
    std::lock_guard lock(callbacks.mutex);
    callback = callbacks.event;
  }
  if (callback) callback(event);
}

void Error(const std::string& message) {
  Callbacks& callbacks = The_Callbacks();
  if (!callbacks.active) return;
  Error_Callback callback;
  {
    std::lock_guard lock(callbacks.mutex);
    callback = callbacks.error;
  }
  if (callback) callback(message);
}

}  // namespace web::net_log
