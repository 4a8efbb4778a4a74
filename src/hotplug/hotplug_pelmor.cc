#include "hotplug/hotplug_pelmor.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/exception.h"
#include "base/log.h"
#include "hotplug/console.h"
#include "hotplug/hotplug_pelmor_cb.h"
#include "server/config.h"
#include "server/config_sax_parser.h"
#include "server/res.h"
#include "server/server.h"
#include "web/config.h"
#include "web/host_name.h"
#include "web/server.h"

namespace hotplug_pelmor {
namespace {

constexpr char kContext[] = "Hotplug_Pelmor";
constexpr char kConfig_File[] = "pelmor.xml";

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
std::string Forwarded_Paths(const std::string& CatalogRoot) {
  return "/" + CatalogRoot + "/.*";
}

int Run(const std::vector<std::string>& Arguments, const std::string& Program,
        Stop_Watch& watch) {
  res::Init();
  if (Arguments.size() != 3) {
    Put_Usage();
    return 0;
  }
  const std::string& Main_Server = Arguments[0];
  Put_Line(web::Version_Text());
  Put_Line(std::string("VEK version : ") + kVersion);
  Put_Line("Hotplug module linked to server " + Main_Server);
  Put_Line("Root ...  " + Arguments[1]);
  Put_Line(std::string(web::kShort_Name) + " Register Port " + Arguments[2]);

  const int Register_Port = vek::config::saxparser::Natural_Value(Arguments[2]);
  const std::string CatalogRoot = Arguments[1];

  vek::config::Server_Config_Info VekConfig;
  std::error_code ignored;
  if (std::filesystem::is_regular_file(kConfig_File, ignored)) {
    vek::log::debug::Log("Reading config file pelmor.xml ...");
    VekConfig = vek::config::Read(kConfig_File);
    vek::log::debug::Log("config file successfully read !");
  } else {
    VekConfig = vek::config::CreateDefaultParameters();
  }
  // The configuration's debug switch is deliberately not applied: the
  // console shows every debug line.

  vek::server::Init(VekConfig.Catalogs, VekConfig);
  // A stop asked for during the start-up ends it at the next step.
  if (watch.Stop_Requested()) {
    vek::server::Close();
    return 0;
  }
  hotplug_pelmor_cb::Set_Translation("/" + CatalogRoot);

  web::Server_Config Settings = web::Read_Ini_Files(Program, ".");
  Settings.name = "VEK_Hotplug";
  Settings.max_connections = 3;
  if (VekConfig.Port < 1) Raise_Constraint_Error(kPortBelowOne);
  Settings.port = VekConfig.Port;
  Settings.sessions = true;
  Settings.case_sensitive_parameters = true;
  web::Server WS;
  WS.Start(Settings, hotplug_pelmor_cb::Hotplug);
  if (watch.Stop_Requested()) {
    WS.Shutdown();
    vek::server::Close();
    return 0;
  }

  const std::string Port = std::to_string(VekConfig.Port);
  web::client::Result Response =
      Send_Message(Main_Server, Register_Port, "REGISTER",
                   {Forwarded_Paths(CatalogRoot),
                    "http://" + web::Host_Name() + ":" + Port + "/"});

  Response = Wait_Terminate(CatalogRoot, Main_Server, Register_Port, watch);

  // The server stops before the front end closes, so that no request meets
  // a closed catalogue or thumbnail cache.
  WS.Shutdown();
  vek::server::Close();
  return 0;
}

}  // namespace

std::string Encode_Query_Value(std::string_view Value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~/:@*!$'(),";
  std::string encoded;
  encoded.reserve(Value.size());
  for (char c : Value) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  return encoded;
}

std::string Message_URL(const std::string& Main_Server, int Register_Port,
                        const std::string& Local_Host, const std::string& Name,
                        const std::vector<std::string>& Parameters) {
  std::string url = "http://" + Main_Server + ":" +
                    std::to_string(Register_Port) + "/AWS_Com" +
                    "?HOST=" + Encode_Query_Value(Local_Host) +
                    "&NAME=" + Encode_Query_Value(Name);
  for (std::size_t k = 0; k < Parameters.size(); ++k) {
    url +=
        "&P" + std::to_string(k + 1) + "=" + Encode_Query_Value(Parameters[k]);
  }
  return url;
}

web::client::Result Send_Message(const std::string& Main_Server,
                                 int Register_Port, const std::string& Name,
                                 const std::vector<std::string>& Parameters,
                                 std::chrono::milliseconds timeout) {
  if (Register_Port < 1 || Register_Port > 65535) {
    Raise_Constraint_Error(kRegisterPortOutOfRange);
  }
  web::client::Result result =
      web::client::Get(Message_URL(Main_Server, Register_Port, web::Host_Name(),
                                   Name, Parameters),
                       timeout);
  if (result.status == 0) {
    vek::log::error::Log(kContext, Name +
                                       " not delivered, the main server "
                                       "was not reached: " +
                                       result.error);
  }
  return result;
}

web::client::Result Wait_Terminate(const std::string& CatalogRoot,
                                   const std::string& Main_Server,
                                   int Register_Port, Stop_Watch& watch) {
  {
    Console console(watch);
    console.Wait_For_Q();
  }
  watch.Begin_Stop();
  return Send_Message(Main_Server, Register_Port, "UNREGISTER",
                      {Forwarded_Paths(CatalogRoot)}, kUnregister_Timeout);
}

int Main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  Block_Console_Signals();
  try {
    // Watches the stop signals from here to the end, start-up included.
    Stop_Watch watch(kStop_Bound);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return Run(arguments, argc > 0 ? argv[0] : "hotplug_pelmor", watch);
  } catch (...) {
    base::Report report = base::Describe(std::current_exception());
    std::string text = "raised " + report.name + " : " + report.message + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace hotplug_pelmor
