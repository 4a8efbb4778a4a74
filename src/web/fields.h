// The field cutter: the fields of a text between separators.
#ifndef WEB_FIELDS_H_
#define WEB_FIELDS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Most fields a text may be cut into.
inline constexpr std::size_t kMax_Fields = 1000;

// Cuts `text` at every character that occurs in `separators`. Every
// separator ends a field, so a leading, trailing or doubled separator gives
// an empty field; an empty text gives no field at all. The number of fields
// is the vector's size. Raises base::Constraint_Error for more than
// kMax_Fields fields. Thread-safe (no state).
std::vector<std::string> Cut_Fields(std::string_view text,
                                    std::string_view separators);

}  // namespace web

#endif  // WEB_FIELDS_H_
