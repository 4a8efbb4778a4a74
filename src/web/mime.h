// Content types by file-name extension.
#ifndef WEB_MIME_H_
#define WEB_MIME_H_

#include <string>
#include <string_view>

namespace web::mime {

// The content type of `filename` by its extension (the text after the last
// "." of the last path element, compared without regard to case), or
// `default_type` when the name has no extension in the table.
// Thread-safe (the table is constant).
std::string Content_Type(
    std::string_view filename,
    std::string_view default_type = "application/octet-stream");

}  // namespace web::mime

#endif  // WEB_MIME_H_
