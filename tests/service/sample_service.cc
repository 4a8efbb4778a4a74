// A small service for the process tests: reports running, answers
// interrogate, and on stop reports a pending stop with a 2-second hint before
// its service body reports stopped. Started with "fail" it reports stopped
// with the service-specific exit code 3 instead; with "explain", also with a
// reason whose file name holds a line break.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "service/service.h"
#include "service/service_server.h"
#include "service/service_status.h"
#include "service/systemd/service_manager.h"

namespace {

using service::status::Execution_State;

std::mutex mu;
std::condition_variable stop_changed;
bool stop_request = false;  // guarded by mu
std::atomic<bool> running{false};
std::atomic<bool> fail_mode{false};
std::atomic<bool> explain{false};
service::status::Instance status_record;

void Main() {
  if (fail_mode) {
    service::status::Set_Stopped(
        status_record, win32::kErrorServiceSpecificError, 3,
        explain ? "the sample could not start: \"./a\nMAINPID=1\": No such "
                  "file or directory"
                : "");
    return;
  }
  // Running before the report: an interrogation may follow the report at once.
  running = true;
  service::status::Set(status_record, Execution_State::Run_State);
  {
    std::unique_lock lock(mu);
    stop_changed.wait(lock, [] { return stop_request; });
  }
  service::status::Set_Pending(status_record, Execution_State::Stopped_State,
                               std::chrono::seconds(2));
}

void Stop() {
  std::lock_guard lock(mu);
  stop_request = true;
  running = false;
  stop_changed.notify_all();
}

void Interrogate() {
  service::status::Set(status_record, running ? Execution_State::Run_State
                                              : Execution_State::Stopped_State);
}

const service::server::Definition kSample{
    .Name = "Sample Service",
    .Instantiated_At = "sample_service:66",
    .Main = &Main,
    .Status = &status_record,
    .Interactive = true,
    .Stop = &Stop,
    .Interrogate = &Interrogate};
using Sample = service::server::Server<kSample>;

}  // namespace

int main(int argc, char** argv) {
  explain = argc > 1 && std::strcmp(argv[1], "explain") == 0;
  fail_mode = explain || (argc > 1 && std::strcmp(argv[1], "fail") == 0);
  service::Register(&Sample::Service_Main, "Sample Service");
  service::Start_Dispatcher();
  return win32::Dispatcher_Exit_Status();
}
