#include "web/request.h"

#include "web/digest.h"
#include "web/text.h"

namespace web {

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : fields_.headers) {
    if (Same_Ignoring_Case(key, name)) return value;
  }
  return std::string();
}

std::string Request::Authorization_Name() const {
  digest::Credentials credentials;
  if (!digest::Parse_Authorization(Header("Authorization"), &credentials)) {
    return std::string();
  }
  return credentials.username;
}

}  // namespace web
