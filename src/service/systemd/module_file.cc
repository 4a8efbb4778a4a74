/*
 * Reports the running executable's path, read from the /proc/self/exe link, in the manner of
 * GetModuleFileNameA; only a null module, the program itself, is accepted.
 */
#include <unistd.h>

#include <cstring>
#include <string>

#include "service/systemd/service_manager.h"

namespace win32 {

DWORD GetModuleFileNameA(HMODULE module, char* filename, DWORD size) {
  if (module != nullptr) {
    SetLastError(kErrorModNotFound);
    return 0;
  }
  if (filename == nullptr && size > 0) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // readlink neither terminates nor tells whether it truncated: grow until
  // the link fits.
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      SetLastError(kErrorGenFailure);
      return 0;
    }
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    // The buffer doubles from 256 bytes: a 300-byte path first fills all 256 bytes, then fits in
    // 512 and is cut back to 300.
    path.resize(path.size() * 2);
  }
  if (size == 0) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  // Example: a 20-byte path with size 8 copies 7 bytes plus a NUL and returns 8 with
  // kErrorInsufficientBuffer; a return equal to size signals the truncation.
  if (path.size() >= size) {
    std::memcpy(filename, path.data(), size - 1);
    filename[size - 1] = '\0';
    SetLastError(kErrorInsufficientBuffer);
    return size;
  }
  std::memcpy(filename, path.c_str(), path.size() + 1);
  SetLastError(kErrorSuccess);
  return static_cast<DWORD>(path.size());
}

}  // namespace win32
