// URL paths: parsing with a validity check, normalisation, and the
// percent-decoding of paths, query strings and form bodies.
#ifndef WEB_URL_H_
#define WEB_URL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exception.h"

namespace web::url {

// A path that is not absolute, or whose normal form climbs above the root:
// the request's fault.
BASE_DECLARE_REQUEST_EXCEPTION(URL_Error, "WEB.URL.URL_ERROR");

// A parsed URL path ("/2007/summer/IMG_1.JPG"): the directory part from the
// leading "/" up to and including the last "/", and the file part after it.
// Parts are kept as given, without re-encoding. Thread-compatible.
class URL {
 public:
  // Parses a path that must begin with "/". With `check_validity` a path
  // whose normal form climbs above the root ("/..", "/../x", "/a/../../x")
  // raises URL_Error; with `normalize` the path is normalised at once.
  static URL Parse(std::string_view path, bool check_validity = true,
                   bool normalize = false);

  // Makes each run of "/" one, then removes "." and ".." segments; a ".."
  // takes away the segment before it. Raises URL_Error when a ".." has
  // nothing left to take away.
  void Normalize();

  const std::string& Path() const { return path_; }
  const std::string& File() const { return file_; }
  // Path() followed by File().
  std::string Pathname() const { return path_ + file_; }

 private:
  URL(std::string path, std::string file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  std::string file_;
};

// The normal form of an absolute path (see URL::Normalize). Raises
// URL_Error for a path that is not absolute or climbs above the root.
std::string Normalize_Path(std::string_view path);
// Raises what Normalize_Path raises for `path`, without making its normal
// form.
void Check_Path(std::string_view path);

// Makes each run of "/" in `path` one "/", in place: every spelling of a
// path then names one thing (rights, catalogue, cache keys, logs).
void Collapse_Slashes(std::string& path);

// Replaces each "%XX" (two hexadecimal digits) by its byte, and "+" by a
// blank when `plus_is_blank`. A "%" not followed by two hexadecimal digits
// stays as it is.
std::string Decode(std::string_view text, bool plus_is_blank = false);

// Percent-encodes ("%XX", upper-case hexadecimal) every byte outside the
// unreserved set (letters, digits, "-", ".", "_", "~") and `also_kept`.
std::string Encode(std::string_view text, std::string_view also_kept = {});

// The name/value pairs of a query string or of an
// application/x-www-form-urlencoded body, in their order, decoded. A pair
// without "=" has an empty value; empty pairs ("a=1&&b=2") are skipped.
std::vector<std::pair<std::string, std::string>> Decode_Query(
    std::string_view query);

// Calls add(name, value) with each pair of Decode_Query(query), in order,
// without a list made first.
template <typename Add>
void For_Each_Query_Pair(std::string_view query, Add&& add) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equal = pair.find('=');
      if (equal == std::string_view::npos) {
        add(Decode(pair, true), std::string());
      } else {
        add(Decode(pair.substr(0, equal), true),
            Decode(pair.substr(equal + 1), true));
      }
    }
    start = end + 1;
  }
}

}  // namespace web::url

#endif  // WEB_URL_H_
