#include "service/host/pelmor_service.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "base/allocator.h"
#include "base/escape.h"
#include "base/exception.h"
#include "base/log.h"
#include "catalog/dbm_storage.h"
#include "catalog/thumbnail.h"
#include "server/config.h"
#include "server/selection_mail.h"
#include "service/host/pelmor_cb.h"
#include "service/host/pelmor_service_info.h"
#include "service/systemd/service_manager.h"
#include "web/config.h"
#include "web/server.h"

namespace pelmor_service {
namespace {

using service::status::Execution_State;

constexpr char kContext[] = "Service-Main";
constexpr std::chrono::seconds kStop_Poll{2};
constexpr std::uint32_t kFailed = 1;  // service-specific exit code

// Shut down from the dispatcher thread while the service thread waits.
web::Server WS;
// The log file; only the service main opens and lets it go. The log shares
// it, and closes it after the last line a thread still writes to it.
std::shared_ptr<std::FILE> Output;

std::mutex Stop_Mutex;
std::condition_variable Stop_Changed;
bool Stop_Request = false;  // guarded by Stop_Mutex
// What a running report says; empty: the state's name.
std::string Running_Status;  // guarded by Stop_Mutex
std::atomic<bool> Running{false};

bool Stop_Requested() {
  std::lock_guard lock(Stop_Mutex);
  return Stop_Request;
}

// Decimal image with a leading blank for values that are not negative.
std::string Image(std::int64_t value) {
  // Appended, not prefixed: g++ 12 sees a false overlap in "x" + string.
  std::string image = value < 0 ? "" : " ";
  image += std::to_string(value);
  return image;
}

// The numbers of the messages "pelmor_service:<n>", one per check, fixed so
// that a message names the same check whatever becomes of this file.
constexpr int kCannotChangeDirectory = 67;
constexpr int kCannotOpenLog = 76;
constexpr int kServerSettings = 143;

// detail: the file and the system's reason.
[[noreturn]] void Raise_Name_Error(int tag, const std::string& detail) {
  throw pelmor_service_info::Name_Error("pelmor_service:" + std::to_string(tag),
                                        detail);
}

void Change_Directory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) {
    Raise_Name_Error(kCannotChangeDirectory,
                     "\"" + path + "\": " + std::strerror(errno));
  }
}

void Open_Output() {
  // "a" creates the file when it is missing.
  std::FILE* opened = std::fopen(kLog_File, "ae");
  if (opened == nullptr) {
    Raise_Name_Error(kCannotOpenLog, std::string("\"") + kLog_File +
                                         "\": " + std::strerror(errno));
  }
  Output = std::shared_ptr<std::FILE>(
      opened, [](std::FILE* file) { std::fclose(file); });
  vek::log::Set_Output(Output);
}

void Close_Output() {
  if (!Output) return;
  // Later lines (of the dispatcher, say) go to standard output.
  vek::log::Set_Output(nullptr);
  Output.reset();
}

void Wait_For_Stop() {
  std::unique_lock lock(Stop_Mutex);
  while (
      !Stop_Changed.wait_for(lock, kStop_Poll, [] { return Stop_Request; })) {
  }
}

// Why the start failed, in words for the service manager's status:
// what failed (`doing` unless the error says better), then the file and
// the system's reason where the error carries them.
std::string Failure_Reason(const char* doing, const std::exception_ptr& error) {
  std::string words;
  try {
    std::rethrow_exception(error);
  } catch (const vek::dbmstorage::Open_File_Failed& failure) {
    doing = "the thumbnail database could not be opened";
    words = failure.Detail().empty() ? failure.Message() : failure.Detail();
  } catch (const vek::config::Account_Refused& failure) {
    doing = "the configuration file pelmor.xml is refused";
    words = failure.Message();
  } catch (const base::Exception& failure) {
    words = failure.Detail().empty() ? failure.Message() : failure.Detail();
  } catch (const std::exception& failure) {
    words = failure.what();
  } catch (...) {
    words = "unknown exception";
  }
  return std::string(doing) + ": " + words;
}

// Logs the failure, telling its message once, and writes its reason to
// standard error, which the service manager's journal keeps; the first
// one's reason is kept for the stopped report.
void Report_Failure(const char* doing, const std::exception_ptr& error,
                    std::string& reason) {
  const std::string words = Failure_Reason(doing, error);
  std::string line = "service failed: " + words;
  // The reason tells the detail where there is one: the message then
  // follows it.
  const std::string message =
      base::Describe(error, base::Stack_Text::kNone).message;
  if (words.find(message) == std::string::npos) line += " (" + message + ")";
  vek::log::error::Log(kContext, line + " - " + base::Error_Details(error));
  std::string console = "pelmor_server: service failed: ";
  base::Append_Field(console, words, base::Escaping::kLog_Line);
  console += '\n';
  std::fflush(stdout);
  std::fwrite(console.data(), 1, console.size(), stderr);
  std::fflush(stderr);
  if (reason.empty()) reason = words;
}

// The status of the running report: the state's name, or how many warnings
// the start wrote and where to read them.
std::string Ready_Status(int warnings) {
  if (warnings == 0) return "";
  return "running; " + std::to_string(warnings) + " configuration warning" +
         (warnings == 1 ? "" : "s") + ", see " + kLog_File;
}

}  // namespace

service::status::Instance Status;

const service::server::Definition kServer{
    .Name = pelmor_service_info::Service_Name,
    .Instantiated_At = "pelmor_service:47",
    .Main = &Main,
    .Status = &Status,
    .Interactive = true,
    .Stop = &Stop,
    .Interrogate = &Interrogate};

void Main() {
  bool failed = false;
  bool front_end_up = false;
  // What the start is doing, for the reason of a failure.
  const char* doing = "the .ini files could not be read";
  std::string reason;
  // Outlives the web server, whose requests note their work in it.
  base::Idle_Trimmer trimmer;
  // The web library's ini files belong to the directory the service manager
  // started the program in, which is left below.
  web::Server_Config settings;
  std::exception_ptr ini_error;
  try {
    settings = web::Read_Ini_Files(pelmor_service_info::Client_Name, ".");
  } catch (...) {
    ini_error = std::current_exception();
  }
  try {
    doing = "the program's directory could not be entered";
    Change_Directory(pelmor_service_info::Get_Executable_Path());
    doing = "the log file could not be opened";
    Open_Output();
    if (ini_error) {
      doing = "the .ini files could not be read";
      std::rethrow_exception(ini_error);
    }

    doing = "the configuration file pelmor.xml could not be read";
    vek::config::Warnings warnings;
    // The log file is read by few: "systemctl status" and the journal show
    // standard error.
    warnings.Copy_To(stderr, "pelmor_server: ");
    const vek::config::Server_Config_Info config =
        pelmor_cb::GetConfig(warnings);
    vek::log::Debug_Log = config.Debug_Log_Output;
    vek::log::info::Log(kContext, "starting service");
    vek::log::Log_Info(std::string("Pelmor Version : ") + kVersion +
                       "----------  Port " + Image(config.Port));
    doing = "the catalogues and thumbnails could not be set up";
    pelmor_cb::Init(config, warnings);
    front_end_up = true;

    doing = "the web server could not start";
    if (config.Port < 1 || config.Child_Processes < 1) {
      throw base::Exception(
          "CONSTRAINT_ERROR",
          "pelmor_service:" + std::to_string(kServerSettings),
          "port and child_processes in pelmor.xml must each be at least 1");
    }
    settings.name = "Pelmor";
    settings.port = config.Port;
    settings.max_connections = config.Child_Processes;
    // Mail takes its share of these workers, and the others answer pages.
    vek::server::selectionhandler::Mail_Slots().Set_Workers(
        settings.max_connections);
    settings.sessions = true;
    settings.case_sensitive_parameters = true;
    WS.Start(settings, [&trimmer](const web::Request& request) {
      trimmer.Note_Work();
      return pelmor_cb::Pelmor_CB(request);
    });
    doing = "the access log could not be opened";
    WS.Start_Access_Log();
    // Ready only now: the databases are open and the port listens, so a
    // failed start is never seen as a service that ran. A stop that came
    // meanwhile has shut the server down: nothing is ready then.
    {
      std::lock_guard lock(Stop_Mutex);
      if (!Stop_Request) {
        Running_Status = Ready_Status(warnings.Count());
        service::status::Set(Status, Execution_State::Run_State,
                             Running_Status);
        Running = true;
      }
    }

    Wait_For_Stop();
    vek::log::info::Log(kContext, "stopping service");
  } catch (...) {
    failed = true;
    Report_Failure(doing, std::current_exception(), reason);
  }
  Running = false;
  // Also after a stop that came before the server started, and so that the
  // front end never closes under a request in progress: this waits for a
  // shutdown the stop handler has begun.
  WS.Shutdown();
  if (front_end_up) {
    try {
      pelmor_cb::Stop();
    } catch (...) {
      failed = true;
      Report_Failure("the service could not close its catalogues",
                     std::current_exception(), reason);
    }
  }
  Close_Output();
  if (failed) {
    // The last status the service manager keeps: "systemctl status" shows
    // it.
    service::status::Set_Stopped(Status, win32::kErrorServiceSpecificError,
                                 kFailed, reason);
  }
}

void Stop() {
  {
    std::lock_guard lock(Stop_Mutex);
    Stop_Request = true;
  }
  // Requests waiting for a build slot give up at once, so the shutdown
  // waits for the builds in progress only.
  vek::thumbnail::Stop_Waiting();
  WS.Shutdown();
  Running = false;
  Stop_Changed.notify_all();
}

void Interrogate() {
  if (Running) {
    std::string status;
    {
      std::lock_guard lock(Stop_Mutex);
      status = Running_Status;
    }
    service::status::Set(Status, Execution_State::Run_State, status);
  } else if (Stop_Requested()) {
    service::status::Set(Status, Execution_State::Stopped_State);
  }
  // Still starting: "stopped" would make the service manager wait for an
  // end, and running has been reported already.
}

}  // namespace pelmor_service
