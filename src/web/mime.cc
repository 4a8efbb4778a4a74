/*
 * Maps a file name's extension to a content type. It scans a fixed table of 26 extension/type
 * pairs in order, comparing without regard to case. When no pair matches, it returns the caller's
 * default.
 */
#include "web/mime.h"

#include <array>
#include <utility>

#include "web/text.h"

namespace web::mime {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTable{
    {{"css", "text/css"},        {"gif", "image/gif"},
     {"htm", "text/html"},       {"html", "text/html"},
     {"ico", "image/x-icon"},    {"jpe", "image/jpeg"},
     {"jpeg", "image/jpeg"},     {"jpg", "image/jpeg"},
     {"js", "text/javascript"},  {"json", "application/json"},
     {"pdf", "application/pdf"}, {"png", "image/png"},
     {"svg", "image/svg+xml"},   {"tif", "image/tiff"},
     {"tiff", "image/tiff"},     {"txt", "text/plain"},
     {"webp", "image/webp"},     {"xml", "text/xml"},
     {"zip", "application/zip"}, {"gz", "application/x-gzip"},
     {"mp4", "video/mp4"},       {"wav", "audio/x-wav"},
     {"woff", "font/woff"},      {"woff2", "font/woff2"},
     {"ttf", "font/ttf"},        {"otf", "font/otf"}}};

}  // namespace

std::string Content_Type(std::string_view filename,
                         std::string_view default_type) {
  // Only the last path element is searched for a dot. So "a.b/file" has no extension, and
  // "img/Photo.JPG" gives "JPG", which matches "jpg" and yields image/jpeg.
  std::size_t slash = filename.find_last_of('/');
  std::string_view last_element =
      slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  std::size_t dot = last_element.find_last_of('.');
  if (dot == std::string_view::npos) return std::string(default_type);
  // For "file." the extension is empty and matches nothing, so the default is returned. For
  // "x.tar.gz" only "gz" counts.
  std::string_view wanted = last_element.substr(dot + 1);
  for (const auto& [extension, type] : kTable) {
    if (Same_Ignoring_Case(extension, wanted)) return std::string(type);
  }
  return std::string(default_type);
}

}  // namespace web::mime
