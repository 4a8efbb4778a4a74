// The service's link to the web front end: its request callback, its
// configuration, and the front end's start and stop.
#ifndef SERVICE_HOST_PELMOR_CB_H_
#define SERVICE_HOST_PELMOR_CB_H_

#include "server/config.h"
#include "web/request.h"
#include "web/response.h"

namespace pelmor_cb {

// The name of the configuration file in the working directory.
inline constexpr char kConfig_File[] = "pelmor.xml";

// The answer of vek::server::ProcessRequest for request with an empty URL
// prefix. Never raises. Thread-safe once Init has run.
web::Response Pelmor_CB(const web::Request& request);

// The configuration: kConfig_File read with vek::config::Read when it is a
// regular file in the working directory (between the debug lines "Reading
// config file pelmor.xml ..." and "config file successfully read !"), else
// vek::config::CreateDefaultParameters; dumped to the log in both cases.
// The reader's warnings go to warnings. Raises what vek::config::Read
// raises. One thread only.
vek::config::Server_Config_Info GetConfig(vek::config::Warnings& warnings);

// vek::server::Init with vek_config's catalogue entries and vek_config,
// its warnings going to warnings. Raises what it raises. Call before the
// web server starts.
void Init(const vek::config::Server_Config_Info& vek_config,
          vek::config::Warnings& warnings);

// vek::server::Close. Call after the web server has stopped.
void Stop();

}  // namespace pelmor_cb

#endif  // SERVICE_HOST_PELMOR_CB_H_
