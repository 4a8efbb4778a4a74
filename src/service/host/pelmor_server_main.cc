// The service program: enters "Pelmor Service" in the service table and
// hands the table to the service manager. Started in any other way it ends
// at once, printing nothing.

#include "server/res.h"
#include "service/host/pelmor_service.h"
#include "service/host/pelmor_service_info.h"
#include "service/service.h"
#include "service/systemd/service_manager.h"

int main() {
  service::Register(&pelmor_service::Server::Service_Main,
                    pelmor_service_info::Service_Name);
  res::Init();
  service::Start_Dispatcher();
  return win32::Dispatcher_Exit_Status();
}
