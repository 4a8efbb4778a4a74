// Base64 encoding with the standard alphabet and "=" padding, as mail
// attachments carry their content.
#ifndef WEB_BASE64_H_
#define WEB_BASE64_H_

#include <string>
#include <string_view>

namespace web::base64 {

// One line, no line breaks. Thread-safe (no state).
std::string Encode(std::string_view bytes);

}  // namespace web::base64

#endif  // WEB_BASE64_H_
