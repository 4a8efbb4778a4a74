/*
 * Decides which file names may be served or used as templates, and finds where a template lives.
 * Recurse_Find_Template_File first checks the name and every url element, then walks down the url
 * under the root, keeping the deepest directory that holds the file. When no directory along url
 * holds it and a built-in copy exists, it returns "" so the caller uses the embedded file.
 */
#include "server/page.h"

#include <strings.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/escape.h"
#include "base/log.h"
#include "web/embedded.h"
#include "web/fields.h"

namespace vek::server::page {

namespace {

constexpr char kSeparator = '/';
constexpr char kConfiguration_File[] = "pelmor.xml";

void Check_File_Name(const std::string& file_name) {
  // A name with "/" or NUL, or equal to "..", could reach outside the root point, so it is refused
  // before any disk access.
  if (file_name == ".." || file_name.find(kSeparator) != std::string::npos ||
      file_name.find('\0') != std::string::npos) {
    throw Unsafe_File_Name("vek-server-page: file name " + file_name +
                           " may not leave the root point");
  }
  // The check ignores case, so "Pelmor.XML" is refused as well.
  if (strcasecmp(file_name.c_str(), kConfiguration_File) == 0) {
    throw Unsafe_File_Name("vek-server-page: " + file_name +
                           " is never served");
  }
}

// Kept in step with the list in page.h.
constexpr std::string_view kWeb_Resource_Extensions[] = {
    "css", "js",  "htm", "html", "txt",  "png",   "gif", "jpg", "jpeg",
    "jpe", "svg", "ico", "webp", "woff", "woff2", "ttf", "otf"};

constexpr std::string_view kTemplate_Extension = ".tpl";

}  // namespace

bool Is_Web_Resource_Name(const std::string& file_name) {
  if (file_name.empty() || file_name.front() == '.') return false;
  // Only the text after the last dot is compared, so "a.tar.CSS" is accepted as "css". A name
  // ending in "." has an empty extension and is refused.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = file_name.substr(dot + 1);
  for (std::string_view known : kWeb_Resource_Extensions) {
    if (extension.size() == known.size() &&
        strncasecmp(extension.c_str(), known.data(), known.size()) == 0) {
      return true;
    }
  }
  return false;
}

bool Is_Template_Name(const std::string& file_name) {
  // The length test requires at least one character before ".tpl", and the suffix comparison is
  // case-sensitive, so "x.TPL" is refused.
  return file_name.size() > kTemplate_Extension.size() &&
         file_name.front() != '.' &&
         file_name.compare(file_name.size() - kTemplate_Extension.size(),
                           kTemplate_Extension.size(),
                           kTemplate_Extension) == 0;
}

bool Is_File_Exist(const std::string& file_name) {
  if (file_name.find('\0') != std::string::npos) return false;
  // Opening a directory for reading succeeds on POSIX systems, so the kind
  // of file is asked first.
  std::error_code error;
  if (!std::filesystem::is_regular_file(file_name, error)) return false;
  std::ifstream file(file_name);
  return file.is_open();
}

std::string Recurse_Find_Template_File(const std::string& path,
                                       const std::string& url,
                                       const std::string& file_name) {
  Check_File_Name(file_name);
  // All elements are checked for ".." before any directory is probed, so a bad url raises without
  // touching the disk.
  const std::vector<std::string> fields =
      web::Cut_Fields(url, std::string(1, kSeparator));
  for (const std::string& field : fields) {
    if (field == "..") {
      throw Unsafe_File_Name("vek-server-page: directory path " + url +
                             " may not leave the root point");
    }
  }
  std::string current = path + kSeparator;
  std::string result = current;
  // For example, with url "/2007/summer/" the empty elements are skipped, and "path/2007/" and
  // then "path/2007/summer/" are probed. A later hit overwrites an earlier one, so the deepest
  // wins. The root itself is not probed here.
  for (const std::string& field : fields) {
    if (field.empty()) continue;
    std::string level = current + field + kSeparator;
    if (Is_File_Exist(level + file_name)) result = level;
    current = std::move(level);
  }
  // No level along the path held the file, so the root is tried here; it
  // wins over the built-in file.
  if (!Is_File_Exist(result + file_name) && web::embedded::Exists(file_name)) {
    log::debug::Log("[VEK.PAGE] Found embedded ressource");
    result.clear();
  }
  // Checking Debug_On first avoids building the log text when debugging is off.
  if (log::Debug_On()) log::debug::Log("Found page " + base::Cut_Field(result));
  return result;
}

}  // namespace vek::server::page
