// The local host name.
#ifndef WEB_HOST_NAME_H_
#define WEB_HOST_NAME_H_

#include <string>

namespace web {

// The name of this machine as the system reports it ("localhost" when it
// reports none). Thread-safe.
std::string Host_Name();

}  // namespace web

#endif  // WEB_HOST_NAME_H_
