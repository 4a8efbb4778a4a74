#include "win32/service_manager.h"

namespace win32 {

namespace {
// Per thread, as the reason of the calling thread's last failed call.
thread_local DWORD last_error = kErrorSuccess;
}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

}  // namespace win32
