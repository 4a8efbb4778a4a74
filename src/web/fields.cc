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
      throw base::Constraint_Error("web-fields: more than " +
                                   std::to_string(kMax_Fields) + " fields");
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
