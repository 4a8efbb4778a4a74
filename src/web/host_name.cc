/*
 * Reads the machine's name from the system, or gives "localhost" on failure or an empty name.
 */
#include "web/host_name.h"

#include <unistd.h>

#include <array>

namespace web {

std::string Host_Name() {
  std::array<char, 256> buffer{};
  // The buffer starts zeroed and at most size - 1 bytes are passed, so a NUL terminator always
  // remains.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == 0) {
    return "localhost";
  }
  return std::string(buffer.data());
}

}  // namespace web
