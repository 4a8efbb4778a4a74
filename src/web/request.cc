/*
 * Looks up request headers, in the attached source when set, else in the copied list, and the
 * Digest user name.
 */
#include "web/request.h"

#include "web/digest.h"
#include "web/text.h"

namespace web {

std::string Request::Header(std::string_view name) const {
  if (header_source_ != nullptr) {
    return std::string(header_source_->Find(name).value_or(""));
  }
  // The first name match wins; later duplicates are never read.
  for (const auto& [key, value] : fields_.headers) {
    if (Same_Ignoring_Case(key, name)) return value;
  }
  return std::string();
}

std::string Request::Authorization_Name() const {
  return digest::User_Name(Header("Authorization"));
}

}  // namespace web
