// Text comparison shared by the web library's parsers (headers, ini keys,
// request parameters, file-name extensions).
#ifndef WEB_TEXT_H_
#define WEB_TEXT_H_

#include <string_view>

namespace web {

// Whether the two texts are the same but for the case of ASCII letters;
// every other byte, NUL included, must be equal. Thread-safe (no state).
bool Same_Ignoring_Case(std::string_view first, std::string_view second);

}  // namespace web

#endif  // WEB_TEXT_H_
