#ifndef WIN32_SERVICE_SERVER_H_
#define WIN32_SERVICE_SERVER_H_

#include <string>

#include "win32/service.h"
#include "win32/service_status.h"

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

// Service_Main is entered in the table under D.Name (service::Register);
// Handler is the control handler it registers. Exceptions of D.Main and of
// the handlers pass through. Thread-safe as far as D's procedures are.
template <const Definition& D>
class Server {
 public:
  // Registers Handler, creates the status (stop accepted with a stop
  // handler, pause and continue with both of theirs, shutdown with its
  // own), runs D.Main and reports Stopped_State. A refused registration
  // logs its reason and raises service::Error before anything is reported.
  static void Service_Main(win32::DWORD /*argc*/, char** /*argv*/) {
    Service_Status_Handle handle = service::Register(&Handler, D.Name);
    if (handle == 0) {
      Log_Last_Error("service-server", "RegisterServiceCtrlHandlerA");
      throw service::Error(std::string("service-server:84 instantiated at ") +
                           D.Instantiated_At);
    }
    status::Store(*D.Status,
                  status::Create(handle, D.Interactive,
                                 D.Pause != nullptr && D.Continue != nullptr,
                                 D.Shutdown != nullptr, D.Stop != nullptr));
    D.Main();
    status::Set(*D.Status, status::Execution_State::Stopped_State);
  }

  // 1 stop, 2 pause, 3 continue, 4 interrogate, 5 shutdown; other codes do
  // nothing.
  static void Handler(win32::DWORD control) {
    void (*handler)() = nullptr;
    switch (control) {
      case win32::kServiceControlStop:
        handler = D.Stop;
        break;
      case win32::kServiceControlPause:
        handler = D.Pause;
        break;
      case win32::kServiceControlContinue:
        handler = D.Continue;
        break;
      case win32::kServiceControlInterrogate:
        handler = D.Interrogate;
        break;
      case win32::kServiceControlShutdown:
        handler = D.Shutdown;
        break;
      default:
        break;
    }
    if (handler != nullptr) handler();
  }
};

}  // namespace service::server

#endif  // WIN32_SERVICE_SERVER_H_
