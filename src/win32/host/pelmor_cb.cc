/*
 * Connects the server to the Windows host. Requests pass to vek::server::ProcessRequest with an
 * empty second argument. The configuration is read from kConfig_File when that is a regular file,
 * is built from defaults otherwise, and is dumped either way. Init and Stop pass through to
 * vek::server.
 */
#include "win32/host/pelmor_cb.h"

#include <filesystem>
#include <system_error>

#include "catalog/log.h"
#include "server/server.h"

namespace pelmor_cb {

web::Response Pelmor_CB(const web::Request& Request) {
  return vek::server::ProcessRequest(Request, "");
}

vek::config::Server_Config_Info GetConfig() {
  vek::config::Server_Config_Info Config;
  // An error from the file check is dropped, so a check that fails counts as no file and the
  // defaults are used.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(kConfig_File, ignored)) {
    vek::log::Log("Reading config file pelmor.xml ...");
    Config = vek::config::Read(kConfig_File);
    vek::log::Log("config file successfully read !");
  } else {
    Config = vek::config::CreateDefaultParameters();
  }
  vek::config::Dump_Config(Config);
  return Config;
}

void Init(const vek::config::Server_Config_Info& VekConfig) {
  vek::server::Init(VekConfig.Catalogs, VekConfig);
}

void Stop() { vek::server::Close(); }

}  // namespace pelmor_cb
