/*
 * Keeps a per-thread last error code, which the Win32-style service calls set on failure, and
 * turns a code into its ERROR_* name for messages.
 */
#include "service/systemd/service_manager.h"

namespace win32 {

namespace {
// Per thread, as the reason of the calling thread's last failed call.
thread_local DWORD last_error = kErrorSuccess;
}  // namespace

// Returns the last value set in this thread, or kErrorSuccess if none was set; a successful call
// need not reset it, so read it only after a reported failure.
DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

// Only the codes listed here have names; any other value gives "unknown error". Every returned
// string is a literal with static lifetime, so the caller must not free it.
const char* Error_Name(DWORD error) {
  switch (error) {
    case kErrorSuccess:
      return "ERROR_SUCCESS";
    case kErrorAccessDenied:
      return "ERROR_ACCESS_DENIED";
    case kErrorInvalidHandle:
      return "ERROR_INVALID_HANDLE";
    case kErrorInvalidData:
      return "ERROR_INVALID_DATA";
    case kErrorGenFailure:
      return "ERROR_GEN_FAILURE";
    case kErrorInvalidParameter:
      return "ERROR_INVALID_PARAMETER";
    case kErrorInsufficientBuffer:
      return "ERROR_INSUFFICIENT_BUFFER";
    case kErrorInvalidName:
      return "ERROR_INVALID_NAME";
    case kErrorModNotFound:
      return "ERROR_MOD_NOT_FOUND";
    case kErrorInvalidServiceControl:
      return "ERROR_INVALID_SERVICE_CONTROL";
    case kErrorServiceDatabaseLocked:
      return "ERROR_SERVICE_DATABASE_LOCKED";
    case kErrorServiceAlreadyRunning:
      return "ERROR_SERVICE_ALREADY_RUNNING";
    case kErrorServiceDoesNotExist:
      return "ERROR_SERVICE_DOES_NOT_EXIST";
    case kErrorFailedServiceControllerConnect:
      return "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT";
    case kErrorDatabaseDoesNotExist:
      return "ERROR_DATABASE_DOES_NOT_EXIST";
    case kErrorServiceSpecificError:
      return "ERROR_SERVICE_SPECIFIC_ERROR";
    case kErrorInvalidServiceLock:
      return "ERROR_INVALID_SERVICE_LOCK";
    case kErrorServiceMarkedForDelete:
      return "ERROR_SERVICE_MARKED_FOR_DELETE";
    case kErrorServiceExists:
      return "ERROR_SERVICE_EXISTS";
    case kErrorServiceNotInExe:
      return "ERROR_SERVICE_NOT_IN_EXE";
  }
  // Reached for any code the switch does not name.
  return "unknown error";
}

}  // namespace win32
