#include "web/fields.h"

#include "base/exception.h"

namespace web {

std::vector<std::string> Cut_Fields(std::string_view text,
                                    std::string_view separators) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of(separators, start);
    if (fields.size() == kMax_Fields) {
      // The configuration's texts were cut when it was read: a text
      // that has too many fields now is a request's.
      throw base::Constraint_Error(
          "web-fields: more than " + std::to_string(kMax_Fields) + " fields",
          base::Exception::Cause::kRequest);
    }
    if (end == std::string_view::npos) {
      fields.emplace_back(text.substr(start));
      return fields;
    }
    fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace web
