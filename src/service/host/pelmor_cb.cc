/*
 * Links the service host to the web front end. Requests go to ProcessRequest with an empty URL
 * prefix. The configuration comes from pelmor.xml or from defaults, and Init and Stop wrap the
 * front end's start and close.
 */
#include "service/host/pelmor_cb.h"

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "server/server.h"

namespace pelmor_cb {

web::Response Pelmor_CB(const web::Request& request) {
  return vek::server::ProcessRequest(request, "");
}

vek::config::Server_Config_Info GetConfig(vek::config::Warnings& warnings) {
  vek::config::Server_Config_Info config;
  std::error_code ignored;
  // An error while checking the file, such as denied access, counts as no file and falls back to
  // the defaults.
  if (std::filesystem::is_regular_file(kConfig_File, ignored)) {
    vek::log::Log("Reading config file pelmor.xml ...");
    config = vek::config::Read(kConfig_File, warnings);
    vek::log::Log("config file successfully read !");
  } else {
    config = vek::config::CreateDefaultParameters();
  }
  vek::config::Dump_Config(config);
  return config;
}

void Init(const vek::config::Server_Config_Info& vek_config,
          vek::config::Warnings& warnings) {
  vek::server::Init(vek_config.Catalogs, vek_config, warnings);
}

void Stop() { vek::server::Close(); }

}  // namespace pelmor_cb
