#ifndef SERVICE_SYSTEMD_UNIT_FILE_H_
#define SERVICE_SYSTEMD_UNIT_FILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/systemd/service_manager.h"

// The unit file that stands for one service, and what `systemctl show` says
// of it. Stateless; thread-safe.
namespace win32::unit_file {

// As systemd-escape does: letters, digits, ':', '_' and '.' stay (but a
// leading '.'), '/' becomes '-', every other byte "\xNN" in lower-case hex.
std::string Escape(std::string_view text);

// Not empty, no '/' or '\', at most 256 characters, and a unit name of at
// most 255 characters.
bool Valid_Service_Name(std::string_view name);

// Escape(service_name) + ".service".
std::string Unit_Name(std::string_view service_name);

// /etc/systemd/system; in a test build (PELMOR_TESTS)
// PELMOR_SYSTEMD_UNIT_DIR instead when set and not empty.
std::string Directory();

// The unit file of one service.
struct Config {
  std::string description;
  std::vector<std::string> dependencies;  // service names
  std::string binary_path;
  std::string user;  // empty: the manager's own user
  bool automatic = false;
};

// The file's text; nullopt when a value cannot be written safely: control
// characters anywhere, a description ending in '\' (it would join the next
// line), a relative binary path or one holding a quote or '\' (the manager
// refuses those), an invalid dependency or user name.
std::optional<std::string> Text(const Config& config);

// The binary path as the first word of ExecStart=: one quoted word (it may
// hold blanks) with '%' doubled, so no specifier is expanded; the manager
// expands no variables in the executable's name.
std::string Quote_Command(std::string_view path);

// Whether a unit file of ours holds an [Install] section (it was enabled).
bool Has_Install_Section(std::string_view text);

// The service state from the lines "ActiveState=..." and "StatusText=..." of
// `systemctl show`: while the unit is active, activating, deactivating or
// reloading, the state named by the status text when it names one, else
// RUNNING, START_PENDING or STOP_PENDING; STOPPED for any other state.
// nullopt without an ActiveState line.
std::optional<DWORD> State_From_Show(std::string_view output);

}  // namespace win32::unit_file

#endif  // SERVICE_SYSTEMD_UNIT_FILE_H_
