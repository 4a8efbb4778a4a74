#ifndef SERVICE_SERVICE_SERVER_H_
#define SERVICE_SERVICE_SERVER_H_

#include <string>

#include "service/service.h"
#include "service/service_status.h"

// The body of one named service, built from its main procedure and its
// control handlers.
namespace service::server {

// What one service is made of. An object of this type is the template
// argument of Server; it lives for the whole program.
struct Definition {
  const char* Name;             // the service's name in the table
  const char* Instantiated_At;  // place of the instance, for messages
  void (*Main)();
  status::Instance* Status;  // the service's status record
  bool Interactive = false;
  // A missing handler leaves its control unaccepted and unanswered.
  void (*Stop)() = nullptr;
  void (*Pause)() = nullptr;
  void (*Continue)() = nullptr;
  void (*Interrogate)() = nullptr;
  void (*Shutdown)() = nullptr;
};

// Service_Main is entered in the table under definition.Name
// (service::Register); Handler is the control handler it registers. Exceptions
// of definition.Main and of the handlers pass through. Thread-safe as far as
// definition's procedures are.
template <const Definition& definition>
class Server {
 public:
  // Registers Handler, creates the status (stop accepted with a stop
  // handler, pause and continue with both of theirs, shutdown with its
  // own), runs definition.Main and reports Stopped_State unless Main has
  // reported it (with its exit code), so the stop is reported once. A refused
  // registration logs its reason and raises service::Error before anything is
  // reported.
  static void Service_Main(win32::DWORD /*argc*/, char** /*argv*/) {
    Service_Status_Handle handle = service::Register(&Handler, definition.Name);
    if (handle == 0) {
      Log_Last_Error("service-server", "RegisterServiceCtrlHandlerA");
      throw service::Error(std::string("service-server:84 instantiated at ") +
                           definition.Instantiated_At);
    }
    status::Store(
        *definition.Status,
        status::Create(
            handle, definition.Interactive,
            definition.Pause != nullptr && definition.Continue != nullptr,
            definition.Shutdown != nullptr, definition.Stop != nullptr));
    definition.Main();
    if (!status::Has_Reported_Stopped(*definition.Status)) {
      status::Set(*definition.Status, status::Execution_State::Stopped_State);
    }
  }

  // 1 stop, 2 pause, 3 continue, 4 interrogate, 5 shutdown; other codes do
  // nothing.
  static void Handler(win32::DWORD control) {
    void (*handler)() = nullptr;
    switch (control) {
      case win32::kServiceControlStop:
        handler = definition.Stop;
        break;
      case win32::kServiceControlPause:
        handler = definition.Pause;
        break;
      case win32::kServiceControlContinue:
        handler = definition.Continue;
        break;
      case win32::kServiceControlInterrogate:
        handler = definition.Interrogate;
        break;
      case win32::kServiceControlShutdown:
        handler = definition.Shutdown;
        break;
      default:
        break;
    }
    if (handler != nullptr) handler();
  }
};

}  // namespace service::server

#endif  // SERVICE_SERVICE_SERVER_H_
