/*
 * Keeps the process's table of service entry points for the dispatcher, and wraps the service
 * manager's client calls that install, reconfigure, delete, start, control and query a service by
 * name. Register fills one table, built on first use, whose entries point into names the table
 * owns, and Start_Dispatcher hands that array over. The client procedures keep their handles in
 * Sc_Handle or Opened_Service objects, so the handles close on every way out. A failed call goes
 * through Fail, which logs the system error and raises Error tagged with the failing step.
 */
#include "service/service.h"

#include <string>
#include <utility>

#include "base/log.h"

namespace service {

namespace {

// Slot i of entries holds names[i].c_str(), so names must stay in place while the dispatcher may
// read the table. entries{} zeroes every slot, so the slot after the last filled one is the empty
// entry that ends the table.
struct Table {
  Service_Table entries{};
  std::array<std::string, kMaxServices> names;
  int length = 0;
};

// Filled during start-up, possibly before main: built on first use.
Table& The_Table() {
  // A function-local static is built on its first call, so a registration from another static
  // initializer finds the table built, whatever the order of initialization.
  static Table table;
  return table;
}

constexpr char kLogContext[] = "service";

// The number of each message "service:<n>": one per failed call, fixed so
// that a message names the same call whatever becomes of this file.
enum class Tag : int {
  kCreateOpenManager = 115,
  kCreateService = 128,
  kChangeOpenManager = 138,
  kChangeOpenService = 142,
  kChangeLock = 144,
  kChangeConfig = 155,
  kChangeUnlock = 157,
  kDeleteOpenManager = 162,
  kDeleteOpenService = 165,
  kDeleteService = 166,
  kStartOpenManager = 171,
  kStartOpenService = 174,
  kStartService = 175,
  kStop = 180,
  kPause = 185,
  kContinue = 190,
  kQueryOpenManager = 195,
  kQueryOpenService = 199,
  kQueryStatus = 201,
};

// Logs first, while the thread's last error still belongs to the failed call, then raises Error
// whose message is "service:" and the tag, e.g. "service:128" for a refused CreateServiceA.
[[noreturn]] void Fail(Tag tag, std::string_view call) {
  Log_Last_Error(kLogContext, call);
  throw Error("service:" + std::to_string(static_cast<int>(tag)));
}

// An empty group, login or password is passed as a null pointer rather than as an empty string.
const char* Null_If_Empty(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

win32::DWORD Service_Type(bool share_process, bool interactive) {
  return (share_process ? win32::kServiceWin32ShareProcess
                        : win32::kServiceWin32OwnProcess) |
         (interactive ? win32::kServiceInteractiveProcess : 0);
}

// Closes its handle when it goes. One thread only.
class Sc_Handle {
 public:
  // May hold a null handle from a failed open; the destructor and operator bool test for it.
  explicit Sc_Handle(win32::SC_HANDLE handle) : handle_(handle) {}
  ~Sc_Handle() {
    if (*this) win32::CloseServiceHandle(handle_);
  }
  Sc_Handle(const Sc_Handle&) = delete;
  Sc_Handle& operator=(const Sc_Handle&) = delete;

  explicit operator bool() const { return handle_ != win32::SC_HANDLE{}; }
  win32::SC_HANDLE Get() const { return handle_; }

 private:
  win32::SC_HANDLE handle_;
};

// Releases its lock when it goes. One thread only.
class Sc_Lock {
 public:
  explicit Sc_Lock(win32::SC_LOCK lock) : lock_(lock) {}
  ~Sc_Lock() {
    if (*this) win32::UnlockServiceDatabase(lock_);
  }
  Sc_Lock(const Sc_Lock&) = delete;
  Sc_Lock& operator=(const Sc_Lock&) = delete;

  explicit operator bool() const { return lock_ != win32::SC_LOCK{}; }
  // Hands the lock out and leaves this object empty, so after an explicit unlock the destructor
  // does not unlock again.
  win32::SC_LOCK Release() { return std::exchange(lock_, win32::SC_LOCK{}); }

 private:
  win32::SC_LOCK lock_;
};

// A service opened by name through the manager, opened with
// manager_access; raises with the tag of the step that failed. Both handles
// close when it goes, the service's first. One thread only.
class Opened_Service {
 public:
  // manager_ is built first because it is declared first, and the lambda runs while service_ is
  // built, so a failed manager open raises before OpenServiceA is tried.
  Opened_Service(std::string_view service_name, win32::DWORD manager_access,
                 win32::DWORD access, Tag open_manager_tag,
                 Tag open_service_tag)
      : manager_(win32::OpenSCManagerA(nullptr, nullptr, manager_access)),
        service_([&] {
          if (!manager_) Fail(open_manager_tag, "OpenSCManagerA");
          return win32::OpenServiceA(manager_.Get(),
                                     std::string(service_name).c_str(), access);
        }()) {
    // A throw here still destroys both built members, so the manager handle is closed.
    if (!service_) Fail(open_service_tag, "OpenServiceA");
  }

  win32::SC_HANDLE Manager() const { return manager_.Get(); }
  win32::SC_HANDLE Service() const { return service_.Get(); }

 private:
  // Declared before service_, so it is destroyed after it and the service handle closes first.
  Sc_Handle manager_;
  Sc_Handle service_;
};

void Control(std::string_view service_name, win32::DWORD access,
             win32::DWORD control, Tag tag) {
  // The manager is opened with no extra access, and both open failures and the control failure
  // carry the same tag.
  const Opened_Service service(service_name, 0, access, tag, tag);
  win32::SERVICE_STATUS status;
  if (!win32::ControlService(service.Service(), control, &status)) {
    Fail(tag, "ControlService");
  }
}

}  // namespace

const Service_Table& Service_List() { return The_Table().entries; }

int Service_List_Length() { return The_Table().length; }

// For example, the first registration fills slot 0 and sets length to 1, while slot 1 stays the
// empty end entry. The name is copied into the table first, so the entry points at the table's own
// string.
void Register(Service_Main_Pointer entry_point, std::string_view name) {
  Table& table = The_Table();
  if (table.length >= kMaxServices) {
    throw base::Constraint_Error("service: service table is full");
  }
  table.names[table.length] = std::string(name);
  table.entries[table.length] = {table.names[table.length].c_str(),
                                 entry_point};
  ++table.length;
}

bool Start_Dispatcher() {
  // Passes the array as it is; the zeroed slot after the last registration ends the list.
  return win32::StartServiceCtrlDispatcherA(The_Table().entries.data());
}

Service_Status_Handle Register(Handler_Routine handler, std::string_view name) {
  // A 0 result is returned as it is, and the caller checks it.
  return win32::RegisterServiceCtrlHandlerA(std::string(name).c_str(), handler);
}

bool Shared_Process() { return The_Table().length > 1; }

void Log_Last_Error(std::string_view context, std::string_view call) {
  // Read before the message is built, so no later call can replace the code.
  const win32::DWORD error = win32::GetLastError();
  vek::log::error::Log(context, std::string(call) + " failed: error " +
                                    std::to_string(error) + " " +
                                    win32::Error_Name(error));
}

void Create(std::string_view service_name, std::string_view display_name,
            std::string_view binary_path, bool share_process, bool interactive,
            Startup_Option startup, Startup_Error_Control error_control,
            std::string_view load_order_group, std::string_view dependencies,
            std::string_view login_name, std::string_view login_password) {
  Sc_Handle manager(
      win32::OpenSCManagerA(nullptr, nullptr, win32::kScManagerCreateService));
  if (!manager) Fail(Tag::kCreateOpenManager, "OpenSCManagerA");
  std::string group(load_order_group), login(login_name),
      password(login_password);
  // The list ends with an empty name: one more NUL.
  std::string dependency_list = std::string(dependencies) + '\0';
  Sc_Handle service(win32::CreateServiceA(
      manager.Get(), std::string(service_name).c_str(),
      std::string(display_name).c_str(), 0,
      Service_Type(share_process, interactive),
      static_cast<win32::DWORD>(startup),
      static_cast<win32::DWORD>(error_control),
      std::string(binary_path).c_str(), Null_If_Empty(group),
      dependency_list.c_str(), Null_If_Empty(login), Null_If_Empty(password)));
  if (!service) Fail(Tag::kCreateService, "CreateServiceA");
}

void Change(std::string_view service_name, std::string_view display_name,
            std::string_view binary_path, bool share_process, bool interactive,
            Startup_Option startup, Startup_Error_Control error_control,
            std::string_view load_order_group, std::string_view dependencies,
            std::string_view login_name, std::string_view login_password) {
  const Opened_Service service(
      service_name, win32::kScManagerLock, win32::kServiceChangeConfig,
      Tag::kChangeOpenManager, Tag::kChangeOpenService);
  // The lock is held across the change; if ChangeServiceConfigA fails, the Sc_Lock destructor
  // unlocks on the way out.
  Sc_Lock lock(win32::LockServiceDatabase(service.Manager()));
  if (!lock) Fail(Tag::kChangeLock, "LockServiceDatabase");
  std::string group(load_order_group), login(login_name),
      password(login_password);
  std::string dependency_list = std::string(dependencies) + '\0';
  if (!win32::ChangeServiceConfigA(
          service.Service(), Service_Type(share_process, interactive),
          static_cast<win32::DWORD>(startup),
          static_cast<win32::DWORD>(error_control),
          std::string(binary_path).c_str(), Null_If_Empty(group),
          dependency_list.c_str(), Null_If_Empty(login),
          Null_If_Empty(password), std::string(display_name).c_str())) {
    Fail(Tag::kChangeConfig, "ChangeServiceConfigA");
  }
  // The unlock is explicit so that a failed unlock raises; Release empties lock first, so its
  // destructor does nothing.
  if (!win32::UnlockServiceDatabase(lock.Release())) {
    Fail(Tag::kChangeUnlock, "UnlockServiceDatabase");
  }
}

void Delete(std::string_view service_name) {
  const Opened_Service service(service_name, 0, win32::kDelete,
                               Tag::kDeleteOpenManager,
                               Tag::kDeleteOpenService);
  if (!win32::DeleteService(service.Service())) {
    Fail(Tag::kDeleteService, "DeleteService");
  }
}

void Control_Start(std::string_view service_name) {
  const Opened_Service service(service_name, 0, win32::kServiceStart,
                               Tag::kStartOpenManager, Tag::kStartOpenService);
  if (!win32::StartServiceA(service.Service(), 0, nullptr)) {
    Fail(Tag::kStartService, "StartServiceA");
  }
}

void Control_Stop(std::string_view service_name) {
  Control(service_name, win32::kServiceStop, win32::kServiceControlStop,
          Tag::kStop);
}

void Control_Pause(std::string_view service_name) {
  Control(service_name, win32::kServicePauseContinue,
          win32::kServiceControlPause, Tag::kPause);
}

void Control_Continue(std::string_view service_name) {
  Control(service_name, win32::kServicePauseContinue,
          win32::kServiceControlContinue, Tag::kContinue);
}

Service_State Get_State(std::string_view service_name) {
  const Opened_Service service(service_name, 0, win32::kServiceQueryStatus,
                               Tag::kQueryOpenManager, Tag::kQueryOpenService);
  win32::SERVICE_STATUS status;
  if (!win32::QueryServiceStatus(service.Service(), &status)) {
    Fail(Tag::kQueryStatus, "QueryServiceStatus");
  }
  // Checked before the cast, so a state outside STOPPED (1) .. PAUSED (7) raises
  // base::Constraint_Error instead of giving a value the enum does not name.
  if (status.CurrentState < 1 || status.CurrentState > 7) {
    throw base::Constraint_Error("service: state out of range");
  }
  return static_cast<Service_State>(status.CurrentState);
}

}  // namespace service
