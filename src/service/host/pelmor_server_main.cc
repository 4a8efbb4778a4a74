// The service program: enters "Pelmor Service" in the service table and
// hands the table to the service manager. Started in any other way it says
// so in one line on standard error and ends.

#include <signal.h>

#include <cstdio>

#include "base/allocator.h"
#include "server/res.h"
#include "service/host/pelmor_service.h"
#include "service/host/pelmor_service_info.h"
#include "service/service.h"
#include "service/systemd/service_manager.h"

int main() {
  base::Bound_Allocator_Retention();
  // A file-size limit makes a write fail with EFBIG, handled as a full disk,
  // instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  service::Register(&pelmor_service::Server::Service_Main,
                    pelmor_service_info::Service_Name);
  res::Init();
  if (!service::Start_Dispatcher() &&
      win32::GetLastError() == win32::kErrorFailedServiceControllerConnect) {
    std::fputs(
        "pelmor_server: the service manager must start this program (no "
        "notify socket in NOTIFY_SOCKET); to run it from a shell, use "
        "tools/service_runner.py\n",
        stderr);
  }
  return win32::Dispatcher_Exit_Status();
}
