#include "service/host/pelmor_service_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"
#include "service/systemd/service_manager.h"

namespace pelmor_service_info {
namespace {

// The numbers of the messages "pelmor_service_info:<n>", one per check, fixed
// so that a message names the same check whatever becomes of this file.
constexpr int kNoModuleFile = 52;
constexpr int kCannotOpen = 72;
constexpr int kNoFullName = 80;

[[noreturn]] void Raise_Name_Error(int tag, const std::string& reason) {
  throw Name_Error("pelmor_service_info:" + std::to_string(tag) + " " + reason);
}

std::optional<std::string> Find_On_Search_Path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view directory = rest.substr(0, colon);
    // An empty element means the current directory.
    std::string candidate = directory.empty() ? "." : std::string(directory);
    candidate += '/';
    candidate += name;
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The running program's file, in full.
std::string Module_File_Name() {
  // The longest path the kernel hands out, and its NUL.
  std::vector<char> buffer(PATH_MAX + 1);
  win32::DWORD length = win32::GetModuleFileNameA(
      nullptr, buffer.data(), static_cast<win32::DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) {
    Raise_Name_Error(kNoModuleFile, "the program's file cannot be found");
  }
  return std::string(buffer.data(), length);
}

}  // namespace

const std::optional<std::string> Executable = Find_On_Search_Path(Client_Name);

std::string Directory_Part(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(0, slash + 1));
}

std::string Get_Executable_Path() { return Directory_Part(Module_File_Name()); }

std::string Get_File_Path(const std::string& path_name) {
  base::Unique_Fd file(::open(path_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    Raise_Name_Error(kCannotOpen,
                     "cannot open " + path_name + ": " + std::strerror(errno));
  }
  // The kernel's name of the open file is its full, resolved path.
  std::string link = "/proc/self/fd/" + std::to_string(file.Get());
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    Raise_Name_Error(kNoFullName, "no full name for " + path_name);
  }
  return Directory_Part(
      std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

std::string Get_Client_Name_Full_Pathname() {
  return Get_File_Path(Module_File_Name()) + Client_Name;
}

}  // namespace pelmor_service_info
