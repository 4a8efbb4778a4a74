// Request paths as the front end takes them: cut at the first NUL, checked,
// normalised and split into directory and file; then the catalogue's path
// helpers on the result, and percent-decoding and encoding of any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/url.h"
#include "fuzz/fuzz_support.h"
#include "web/url.h"

namespace {

using fuzz::Check;

// Compares each '/'-separated piece of path with segment, empty pieces included: "a//b" yields
// "a", "", "b", and a trailing slash yields a final "". So "a/../b" holds "..", while "a/..b" does
// not.
bool Has_Segment(std::string_view path, std::string_view segment) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == segment) return true;
    start = end + 1;
  }
  return false;
}

bool Is_Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

bool Is_Upper_Hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Encode must emit only unreserved characters and escapes of '%' plus two uppercase hex digits.
// Both Decode modes must undo it. Decoding the raw text must not lengthen it, since an escape
// turns three bytes into one.
void Check_Coding(std::string_view text) {
  const std::string encoded = web::url::Encode(text);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      Check(i + 2 < encoded.size() && Is_Upper_Hex(encoded[i + 1]) &&
                Is_Upper_Hex(encoded[i + 2]),
            "Encode writes a bad escape");
      // Skips the escape's two digits so they are not judged as literal bytes.
      i += 2;
    } else {
      Check(Is_Unreserved(encoded[i]), "Encode leaves a reserved byte");
    }
  }
  Check(web::url::Decode(encoded) == text, "Decode(Encode(x)) != x");
  Check(web::url::Decode(encoded, true) == text,
        "Decode(Encode(x), plus) != x");
  Check(web::url::Decode(text).size() <= text.size(), "Decode grows");
  Check(web::url::Decode(text, true).size() <= text.size(),
        "Decode with plus grows");
}

// A refused path must be relative or hold a ".." segment, and Parse must refuse it too. An
// accepted one must be absolute, free of dot segments, unchanged by a second normalisation, and
// match what URL::Normalize and SplitUrl produce.
void Check_Path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string normal;
  try {
    normal = web::url::Normalize_Path(path);
  } catch (const web::url::URL_Error&) {
    // substr(1) drops the leading slash, so an absolute path's first piece is not the empty one.
    Check(!absolute || Has_Segment(path.substr(1), ".."),
          "a path without \"..\" refused");
    bool parse_refused = false;
    try {
      web::url::URL::Parse(path, true, false);
    } catch (const web::url::URL_Error&) {
      parse_refused = true;
    }
    Check(parse_refused, "Parse takes what Normalize_Path refuses");
    return;
  }
  Check(absolute, "a relative path normalised");
  Check(!normal.empty() && normal.front() == '/', "normal form not absolute");
  Check(!Has_Segment(normal.substr(1), ".") &&
            !Has_Segment(normal.substr(1), ".."),
        "dot segment left in the normal form");
  Check(web::url::Normalize_Path(normal) == normal, "not idempotent");

  web::url::URL url = web::url::URL::Parse(path, true, false);
  url.Normalize();
  Check(url.Pathname() == normal, "URL::Normalize differs");
  Check(!url.Path().empty() && url.Path().front() == '/' &&
            url.Path().back() == '/',
        "directory part without its slashes");
  Check(url.File().find('/') == std::string::npos, "file part has a slash");

  // The "unset" values make the comparison fail if SplitUrl leaves an output unassigned.
  std::string dir = "unset";
  std::string file = "unset";
  vek::url::SplitUrl(normal, dir, file);
  Check(dir == url.Path() && file == url.File(), "SplitUrl differs");
  Check(vek::url::GetLastElement(url.Path()).find('/') == std::string::npos,
        "last element has a slash");
  // Only the prefix is checked: the joined result must still start with "/mount".
  const std::string joined = vek::url::Concat("/mount", url.Path());
  Check(joined.rfind("/mount", 0) == 0, "Concat loses the first part");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The coding checks see every byte, NUL included.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check_Coding(input);
  // The dispatcher ignores everything from the first NUL on.
  Check_Path(input.substr(0, input.find('\0')));
  return 0;
}
