// The request callback of the console host: every request goes to the web
// front end with the host's URL prefix.
#ifndef HOTPLUG_HOTPLUG_PELMOR_CB_H_
#define HOTPLUG_HOTPLUG_PELMOR_CB_H_

#include <string>

#include "web/request.h"
#include "web/response.h"

namespace hotplug_pelmor_cb {

// Sets the URL prefix, "/" followed by the catalogue root. Called once, on
// the main thread, before the web server starts; a second call raises
// base::Constraint_Error, so the connection threads read it without a lock.
void Set_Translation(std::string prefix);

// The prefix; "" before Set_Translation.
const std::string& Translation();

// The answer of vek::server::ProcessRequest for `request` and Translation().
// Never raises. Thread-safe once the prefix is set.
web::Response Hotplug(const web::Request& request);

}  // namespace hotplug_pelmor_cb

#endif  // HOTPLUG_HOTPLUG_PELMOR_CB_H_
