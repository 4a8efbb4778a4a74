#include "hotplug/hotplug_pelmor.h"

#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/allocator.h"
#include "base/exception.h"
#include "base/log.h"
#include "catalog/thumbnail.h"
#include "hotplug/console.h"
#include "hotplug/hotplug_pelmor_cb.h"
#include "server/config.h"
#include "server/config_sax_parser.h"
#include "server/res.h"
#include "server/selection_mail.h"
#include "server/server.h"
#include "web/config.h"
#include "web/host_name.h"
#include "web/server.h"
#include "web/url.h"

namespace hotplug_pelmor {
namespace {

constexpr char kContext[] = "Hotplug_Pelmor";
constexpr char kConfig_File[] = "pelmor.xml";
// The exit status of a call with the wrong arguments, as of a command's
// misuse.
constexpr int kUsage_Status = 2;

// The numbers of the messages "hotplug_pelmor:<n>", one per check, fixed so
// that a message names the same check whatever becomes of this file.
constexpr int kPortBelowOne = 86;
constexpr int kRegisterPortOutOfRange = 148;

[[noreturn]] void Raise_Constraint_Error(int tag) {
  throw base::Constraint_Error("hotplug_pelmor:" + std::to_string(tag));
}

void Put_Line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Put_Usage() {
  Put_Line(
      "Syntax: hotplug <main_server_hostname> <catalog root> "
      "<register_port>");
  Put_Line("");
  Put_Line("Example : hotplug localhost photos 2222");
  Put_Line(" for serving pictures on http://localhost/photos");
  Put_Line("");
}

// The paths the main server forwards to this module.
std::string Forwarded_Paths(const std::string& catalog_root) {
  return "/" + catalog_root + "/.*";
}

int Run(const std::vector<std::string>& arguments, const std::string& program,
        Stop_Watch& watch) {
  res::Init();
  if (arguments.size() != 3) {
    Put_Usage();
    // A script that called it wrongly must not take the usage for a run.
    return kUsage_Status;
  }
  const std::string& main_server = arguments[0];
  Put_Line(web::Version_Text());
  Put_Line(std::string("VEK version : ") + kVersion);
  Put_Line("Hotplug module linked to server " + main_server);
  Put_Line("Root ...  " + arguments[1]);
  Put_Line(std::string(web::kShort_Name) + " Register Port " + arguments[2]);

  const int register_port = vek::config::saxparser::Natural_Value(arguments[2]);
  const std::string catalog_root = arguments[1];

  vek::config::Server_Config_Info config;
  std::error_code ignored;
  if (std::filesystem::is_regular_file(kConfig_File, ignored)) {
    vek::log::debug::Log("Reading config file pelmor.xml ...");
    config = vek::config::Read(kConfig_File);
    vek::log::debug::Log("config file successfully read !");
  } else {
    config = vek::config::CreateDefaultParameters();
  }
  // The configuration's debug switch is deliberately not applied: the
  // console shows every debug line.

  vek::server::Init(config.Catalogs, config);
  // A stop asked for during the start-up ends it at the next step.
  if (watch.Stop_Requested()) {
    vek::server::Close();
    return 0;
  }
  hotplug_pelmor_cb::Set_Translation("/" + catalog_root);

  web::Server_Config settings = web::Read_Ini_Files(program, ".");
  settings.name = "VEK_Hotplug";
  settings.max_connections = 3;
  // Mail takes its share of these workers, and the others answer pages.
  vek::server::selectionhandler::Mail_Slots().Set_Workers(
      settings.max_connections);
  if (config.Port < 1) Raise_Constraint_Error(kPortBelowOne);
  settings.port = config.Port;
  settings.sessions = true;
  settings.case_sensitive_parameters = true;
  // Outlives the web server, whose requests note their work in it.
  base::Idle_Trimmer trimmer;
  web::Server web_server;
  web_server.Start(settings, [&trimmer](const web::Request& request) {
    trimmer.Note_Work();
    return hotplug_pelmor_cb::Hotplug(request);
  });
  if (watch.Stop_Requested()) {
    vek::thumbnail::Stop_Waiting();
    web_server.Shutdown();
    vek::server::Close();
    return 0;
  }

  const std::string port = std::to_string(config.Port);
  web::client::Result answer =
      Send_Message(main_server, register_port, "REGISTER",
                   {Forwarded_Paths(catalog_root),
                    "http://" + web::Host_Name() + ":" + port + "/"});

  answer = Wait_Terminate(catalog_root, main_server, register_port, watch);

  // The server stops before the front end closes, so that no request meets
  // a closed catalogue or thumbnail cache.
  web_server.Shutdown();
  vek::server::Close();
  return 0;
}

}  // namespace

std::string Encode_Query_Value(std::string_view value) {
  return web::url::Encode(value, "/:@*!$'(),");
}

std::string Message_URL(const std::string& main_server, int register_port,
                        const std::string& local_host, const std::string& name,
                        const std::vector<std::string>& parameters) {
  std::string url = "http://" + main_server + ":" +
                    std::to_string(register_port) + "/AWS_Com" +
                    "?HOST=" + Encode_Query_Value(local_host) +
                    "&NAME=" + Encode_Query_Value(name);
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    url +=
        "&P" + std::to_string(k + 1) + "=" + Encode_Query_Value(parameters[k]);
  }
  return url;
}

web::client::Result Send_Message(const std::string& main_server,
                                 int register_port, const std::string& name,
                                 const std::vector<std::string>& parameters,
                                 std::chrono::milliseconds timeout) {
  if (register_port < 1 || register_port > 65535) {
    Raise_Constraint_Error(kRegisterPortOutOfRange);
  }
  web::client::Result result =
      web::client::Get(Message_URL(main_server, register_port, web::Host_Name(),
                                   name, parameters),
                       timeout);
  if (result.status == 0) {
    vek::log::error::Log(kContext, name +
                                       " not delivered, the main server "
                                       "was not reached: " +
                                       result.error);
  }
  return result;
}

web::client::Result Wait_Terminate(const std::string& catalog_root,
                                   const std::string& main_server,
                                   int register_port, Stop_Watch& watch) {
  {
    Console console(watch);
    console.Wait_For_Q();
  }
  watch.Begin_Stop();
  // Requests waiting for a build slot give up at once, so that the shutdown
  // waits for the builds in progress only.
  vek::thumbnail::Stop_Waiting();
  return Send_Message(main_server, register_port, "UNREGISTER",
                      {Forwarded_Paths(catalog_root)}, kUnregister_Timeout);
}

int Main(int argc, char** argv) {
  base::Bound_Allocator_Retention();
  // A file-size limit makes a write fail with EFBIG, handled as a full disk,
  // instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  // Before any thread exists, so that every thread inherits the mask.
  Block_Console_Signals();
  try {
    // Watches the stop signals from here to the end, start-up included.
    Stop_Watch watch(kStop_Bound);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return Run(arguments, argc > 0 ? argv[0] : "hotplug_pelmor", watch);
  } catch (...) {
    base::Report report =
        base::Describe(std::current_exception(), base::Stack_Text::kNone);
    std::string text = "raised " + report.name + " : " + report.message + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace hotplug_pelmor
