/*
 * Implements the Win32 service control calls on top of systemd unit files and systemctl. Each
 * handle is a small object in a process-wide table, holding a service name and the access mask
 * given at open time, which later calls check before acting. Creating or reconfiguring a service
 * renders a unit file through unit_file, puts it into the unit directory in one step, then runs
 * daemon-reload and enables the unit if it starts automatically. Start, stop and status queries go
 * through systemctl, with a failed run mapped to a last error. The database lock is an exclusive
 * flock on the unit directory, held for as long as its handle stays in the table.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/unique_fd.h"
#include "service/systemd/service_manager.h"
#include "service/systemd/systemctl.h"
#include "service/systemd/unit_file.h"

namespace win32 {

namespace {

// Desired access is stored as given; Object_With compares it with the rights each call needs.
struct Manager_Object {
  DWORD access = 0;
};
struct Service_Object {
  std::string name;
  DWORD access = 0;
};
// Removing the object from the table closes this descriptor, which releases the flock.
struct Lock_Object {
  base::Unique_Fd directory;  // holds the flock
};
using Object = std::variant<Manager_Object, Service_Object, Lock_Object>;

// The open handles of the process. Thread-safe.
class Handle_Table {
 public:
  // Ids start at 1 and only count up, so 0 never names an object.
  std::uintptr_t Add(Object object) {
    std::lock_guard lock(mu_);
    std::uintptr_t id = next_++;
    objects_.emplace(id, std::move(object));
    return id;
  }

  template <typename T>
  std::optional<T> Find(std::uintptr_t id) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(id);
    if (it == objects_.end()) return std::nullopt;
    const T* object = std::get_if<T>(&it->second);
    if (object == nullptr) return std::nullopt;
    return *object;
  }

  template <typename... T>
  bool Remove(std::uintptr_t id) {
    // Declared before the lock guard, so it is destroyed after the mutex is released; closing a
    // Lock_Object's directory therefore happens outside the table lock.
    Object removed;
    std::lock_guard lock(mu_);
    auto it = objects_.find(id);
    // The fold accepts the handle if its object is any of the listed kinds; a handle of another
    // kind stays open and false is returned.
    if (it == objects_.end() ||
        !(std::holds_alternative<T>(it->second) || ...)) {
      return false;
    }
    removed = std::move(it->second);
    objects_.erase(it);
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::uintptr_t, Object> objects_;  // guarded by mu_
  std::uintptr_t next_ = 1;                   // guarded by mu_
};

Handle_Table& Handles() {
  static Handle_Table table;
  return table;
}

// The object behind handle when it is of kind Kind and grants every needed
// right; else none, with the last error set.
template <typename Kind>
std::optional<Kind> Object_With(SC_HANDLE handle, DWORD needed) {
  // A handle of the wrong kind fails as an invalid handle, exactly like an unknown one.
  auto object = Handles().Find<Kind>(static_cast<std::uintptr_t>(handle));
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return std::nullopt;
  }
  // Every bit of needed must have been granted; a needed of 0 accepts any handle of the kind.
  if ((object->access & needed) != needed) {
    SetLastError(kErrorAccessDenied);
    return std::nullopt;
  }
  return object;
}

std::optional<Service_Object> Service_With(SC_HANDLE handle, DWORD needed) {
  return Object_With<Service_Object>(handle, needed);
}

std::optional<Manager_Object> Manager_With(SC_HANDLE handle, DWORD needed) {
  return Object_With<Manager_Object>(handle, needed);
}

std::string Unit_Path(const std::string& service_name) {
  return unit_file::Directory() + "/" + unit_file::Unit_Name(service_name);
}

// EEXIST comes from link when the unit file already exists; permission and read-only file-system
// errors read as access denied, and everything else as a general failure.
DWORD Error_Of_Errno(int error) {
  switch (error) {
    case EEXIST:
      return kErrorServiceExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    default:
      return kErrorGenFailure;
  }
}

std::optional<std::string> Read_File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the unit under a hidden temporary name in the same directory (the
// manager ignores it) and then puts it in place in one step, so the manager
// never reads half a file. A new unit is linked, which fails when one exists.
bool Write_Unit(const std::string& path, const std::string& text,
                bool must_be_new) {
  // mkostemp fills in the trailing XXXXXX in place, hence the writable, NUL-terminated copy.
  std::string pattern = unit_file::Directory() + "/.pelmor-unit-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  base::Unique_Fd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd.Valid()) {
    SetLastError(Error_Of_Errno(errno));
    return false;
  }
  std::string temp(name.data());
  std::size_t written = 0;
  // mkostemp creates the file with mode 0600, so it is made world-readable before any content is
  // written.
  bool ok = fchmod(fd.Get(), 0644) == 0;
  while (ok && written < text.size()) {
    ssize_t chunk =
        ::write(fd.Get(), text.data() + written, text.size() - written);
    // EINTR is retried; a write of 0 bytes counts as failure, so the loop cannot spin.
    if (chunk < 0 && errno == EINTR) continue;
    ok = chunk > 0;
    if (ok) written += static_cast<std::size_t>(chunk);
  }
  // fsync runs before the file becomes visible under its real name, so a crash cannot leave an
  // empty unit in place.
  ok = ok && fsync(fd.Get()) == 0;
  // errno is saved before close, which may change it.
  int error = errno;
  fd.Reset();
  if (ok) {
    // link fails with EEXIST when the unit already exists, which rename would silently replace;
    // rename swaps the old unit for the new one in one step.
    ok = (must_be_new ? link(temp.c_str(), path.c_str())
                      : rename(temp.c_str(), path.c_str())) == 0;
    error = errno;
  }
  // After link the file has two names and the temporary one is removed; after a successful rename
  // the temporary name no longer exists, so it is removed only on failure.
  if (!ok || must_be_new) unlink(temp.c_str());
  if (!ok) SetLastError(Error_Of_Errno(error));
  return ok;
}

// Maps a systemctl run to a last error: if systemctl did not run at all, the manager connection
// failed; a non-zero exit is a general failure.
bool Run(const std::vector<std::string>& arguments) {
  systemctl::Result result = systemctl::Run(arguments, false);
  if (!result.ran) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return false;
  }
  if (result.exit_status != 0) {
    SetLastError(kErrorGenFailure);
    return false;
  }
  return true;
}

// Example: Show("x.service", {"LoadState"}) runs show --property=LoadState x.service and returns
// its raw output.
std::optional<std::string> Show(const std::string& unit,
                                const std::vector<std::string>& properties) {
  std::vector<std::string> arguments = {"show"};
  for (const std::string& property : properties) {
    arguments.push_back("--property=" + property);
  }
  arguments.push_back(unit);
  systemctl::Result result = systemctl::Run(arguments, true);
  if (!result.ran) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return std::nullopt;
  }
  if (result.exit_status != 0) {
    SetLastError(kErrorGenFailure);
    return std::nullopt;
  }
  return result.output;
}

bool Is_Empty(const char* text) { return text == nullptr || *text == '\0'; }

// The unit file for these values; nullopt (kErrorInvalidParameter) for what a
// unit cannot express or cannot hold safely.
std::optional<std::string> Unit_Text(
    const std::string& service_name, const char* display_name,
    DWORD service_type, DWORD start_type, DWORD error_control,
    const char* binary_path_name, const char* load_order_group,
    const char* dependencies, const char* service_start_name) {
  // The interactive bit is ignored, so an own-process type with that bit set is accepted as own
  // process.
  DWORD process = service_type & ~kServiceInteractiveProcess;
  bool valid =
      (process == kServiceWin32OwnProcess ||
       process == kServiceWin32ShareProcess) &&
      (start_type == kServiceAutoStart || start_type == kServiceDemandStart ||
       start_type == kServiceDisabled) &&
      error_control <= kServiceErrorCritical && binary_path_name != nullptr &&
      Is_Empty(load_order_group);
  std::optional<std::string> text;
  if (valid) {
    unit_file::Config config;
    config.description =
        Is_Empty(display_name) ? service_name : std::string(display_name);
    // dependencies is a series of NUL-terminated names ending in an empty one: "a\0b\0\0" yields a
    // and b, while null or an empty first name yields none.
    for (const char* entry = dependencies; entry != nullptr && *entry != '\0';
         entry += std::strlen(entry) + 1) {
      config.dependencies.emplace_back(entry);
    }
    config.binary_path = binary_path_name;
    // An empty start name leaves config.user unset instead of naming an empty user.
    if (!Is_Empty(service_start_name)) config.user = service_start_name;
    config.automatic = start_type == kServiceAutoStart;
    text = unit_file::Text(config);
  }
  if (!text) SetLastError(kErrorInvalidParameter);
  return text;
}

bool Query_Status(const std::string& unit, SERVICE_STATUS& status) {
  std::optional<std::string> output = Show(unit, {"ActiveState", "StatusText"});
  if (!output) return false;
  std::optional<DWORD> state = unit_file::State_From_Show(*output);
  if (!state) {
    SetLastError(kErrorGenFailure);
    return false;
  }
  // Only type, state and accepted controls are filled in, and the rest stays zero; any state
  // except STOPPED is reported as accepting stop.
  status = SERVICE_STATUS{};
  status.ServiceType = kServiceWin32OwnProcess;
  status.CurrentState = *state;
  status.ControlsAccepted = *state == kServiceStopped ? 0 : kServiceAcceptStop;
  return true;
}

}  // namespace

SC_HANDLE OpenSCManagerA(const char* machine_name, const char* database_name,
                         DWORD desired_access) {
  // Only the local machine and the default or "ServicesActive" database are accepted.
  if (!Is_Empty(machine_name)) {
    SetLastError(kErrorInvalidName);
    return SC_HANDLE{};
  }
  if (!Is_Empty(database_name) &&
      std::strcmp(database_name, "ServicesActive") != 0) {
    SetLastError(kErrorDatabaseDoesNotExist);
    return SC_HANDLE{};
  }
  // desired_access is stored as given; it limits what later calls on this handle may do.
  return SC_HANDLE{Handles().Add(Manager_Object{desired_access})};
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* service_name,
                         const char* display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type,
                         DWORD error_control, const char* binary_path_name,
                         const char* load_order_group, const char* dependencies,
                         const char* service_start_name,
                         const char* /*password*/) {
  if (!Manager_With(manager, kScManagerCreateService)) return SC_HANDLE{};
  if (service_name == nullptr || !unit_file::Valid_Service_Name(service_name)) {
    SetLastError(kErrorInvalidName);
    return SC_HANDLE{};
  }
  std::string name = service_name;
  std::optional<std::string> text = Unit_Text(
      name, display_name, service_type, start_type, error_control,
      binary_path_name, load_order_group, dependencies, service_start_name);
  if (!text) return SC_HANDLE{};
  std::string unit = unit_file::Unit_Name(name);
  // The manager's view is checked first: any answer other than LoadState=not-found counts as an
  // existing service, wherever its unit was loaded from.
  std::optional<std::string> known = Show(unit, {"LoadState"});
  if (!known) return SC_HANDLE{};
  if (known->find("LoadState=not-found") == std::string::npos) {
    SetLastError(kErrorServiceExists);
    return SC_HANDLE{};
  }
  std::string path = Unit_Path(name);
  // Because must_be_new is set, a file that appeared after the show check still fails, with
  // kErrorServiceExists.
  if (!Write_Unit(path, *text, true)) return SC_HANDLE{};
  bool ok = Run({"daemon-reload"});
  if (ok && start_type == kServiceAutoStart) ok = Run({"enable", unit});
  // The failed step's error is saved because the rollback's own Run calls overwrite the last
  // error.
  if (!ok) {
    // Leave no half-installed service behind.
    DWORD error = GetLastError();
    unlink(path.c_str());
    Run({"daemon-reload"});
    SetLastError(error);
    return SC_HANDLE{};
  }
  return SC_HANDLE{Handles().Add(Service_Object{name, desired_access})};
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* service_name,
                       DWORD desired_access) {
  // Opening a service needs no right on the manager handle.
  if (!Manager_With(manager, 0)) return SC_HANDLE{};
  if (service_name == nullptr || !unit_file::Valid_Service_Name(service_name)) {
    SetLastError(kErrorInvalidName);
    return SC_HANDLE{};
  }
  struct stat info;
  // Existence means a regular unit file in the unit directory, so units stored elsewhere cannot be
  // opened here.
  if (stat(Unit_Path(service_name).c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    SetLastError(kErrorServiceDoesNotExist);
    return SC_HANDLE{};
  }
  return SC_HANDLE{Handles().Add(Service_Object{service_name, desired_access})};
}

bool ChangeServiceConfigA(SC_HANDLE service, DWORD service_type,
                          DWORD start_type, DWORD error_control,
                          const char* binary_path_name,
                          const char* load_order_group,
                          const char* dependencies,
                          const char* service_start_name,
                          const char* /*password*/, const char* display_name) {
  std::optional<Service_Object> object =
      Service_With(service, kServiceChangeConfig);
  if (!object) return false;
  std::optional<std::string> text = Unit_Text(
      object->name, display_name, service_type, start_type, error_control,
      binary_path_name, load_order_group, dependencies, service_start_name);
  if (!text) return false;
  std::string path = Unit_Path(object->name);
  // A missing unit file reads as a service marked for deletion, since this handle may outlive
  // DeleteService.
  std::optional<std::string> old_text = Read_File(path);
  if (!old_text) {
    SetLastError(kErrorServiceMarkedForDelete);
    return false;
  }
  std::string unit = unit_file::Unit_Name(object->name);
  // The links of the old [Install] section go before the file changes.
  if (unit_file::Has_Install_Section(*old_text) && !Run({"disable", unit})) {
    return false;
  }
  if (!Write_Unit(path, *text, false)) return false;
  if (!Run({"daemon-reload"})) return false;
  // Only automatic start enables the unit again; demand start and disabled leave it without links.
  return start_type != kServiceAutoStart || Run({"enable", unit});
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
  if (!Manager_With(manager, kScManagerLock)) return SC_LOCK{};
  base::Unique_Fd directory(
      open(unit_file::Directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.Valid()) {
    SetLastError(Error_Of_Errno(errno));
    return SC_LOCK{};
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; each call opens
  // the directory anew, so a second lock from this same process also fails.
  if (flock(directory.Get(), LOCK_EX | LOCK_NB) != 0) {
    SetLastError(errno == EWOULDBLOCK ? kErrorServiceDatabaseLocked
                                      : kErrorGenFailure);
    return SC_LOCK{};
  }
  // The descriptor moves into the table, and the lock lasts until UnlockServiceDatabase removes
  // it.
  return SC_LOCK{Handles().Add(Lock_Object{std::move(directory)})};
}

bool UnlockServiceDatabase(SC_LOCK lock) {
  // Only lock handles are accepted; a manager or service handle passed here stays open.
  if (!Handles().Remove<Lock_Object>(static_cast<std::uintptr_t>(lock))) {
    SetLastError(kErrorInvalidServiceLock);
    return false;
  }
  return true;
}

bool DeleteService(SC_HANDLE service) {
  std::optional<Service_Object> object = Service_With(service, kDelete);
  if (!object) return false;
  std::string path = Unit_Path(object->name);
  std::optional<std::string> text = Read_File(path);
  if (!text) {
    SetLastError(kErrorServiceMarkedForDelete);
    return false;
  }
  std::string unit = unit_file::Unit_Name(object->name);
  // The unit is disabled while its file still exists; then the file is removed and the manager
  // reloaded, without stopping a running instance.
  if (unit_file::Has_Install_Section(*text) && !Run({"disable", unit})) {
    return false;
  }
  if (unlink(path.c_str()) != 0) {
    SetLastError(Error_Of_Errno(errno));
    return false;
  }
  return Run({"daemon-reload"});
}

bool StartServiceA(SC_HANDLE service, DWORD argc, const char** /*argv*/) {
  std::optional<Service_Object> object = Service_With(service, kServiceStart);
  if (!object) return false;
  // Only argc 0 is accepted, and argv is never read.
  if (argc != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // A handle whose unit file is gone fails as marked for deletion instead of reaching systemctl.
  if (access(Unit_Path(object->name).c_str(), F_OK) != 0) {
    SetLastError(kErrorServiceMarkedForDelete);
    return false;
  }
  return Run({"start", unit_file::Unit_Name(object->name)});
}

bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  DWORD needed = 0;
  // The right needed follows the control; any other control needs none and is then refused with
  // kErrorInvalidServiceControl.
  if (control == kServiceControlStop) {
    needed = kServiceStop;
  } else if (control == kServiceControlPause ||
             control == kServiceControlContinue) {
    needed = kServicePauseContinue;
  }
  std::optional<Service_Object> object = Service_With(service, needed);
  if (!object) return false;
  // Only the stop reaches a service here: the manager has no pause.
  if (control != kServiceControlStop) {
    SetLastError(kErrorInvalidServiceControl);
    return false;
  }
  std::string unit = unit_file::Unit_Name(object->name);
  if (!Run({"stop", unit})) return false;
  // status is optional; when given, it receives the state queried after the stop command returned.
  return status == nullptr || Query_Status(unit, *status);
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  std::optional<Service_Object> object =
      Service_With(service, kServiceQueryStatus);
  if (!object) return false;
  // Checked after the handle, so a bad handle reports kErrorInvalidHandle even when status is
  // null.
  if (status == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return Query_Status(unit_file::Unit_Name(object->name), *status);
}

bool CloseServiceHandle(SC_HANDLE handle) {
  // Only manager and service handles are closed here; a lock handle must go through
  // UnlockServiceDatabase.
  if (!Handles().Remove<Manager_Object, Service_Object>(
          static_cast<std::uintptr_t>(handle))) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}

}  // namespace win32
