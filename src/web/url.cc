/*
 * Turns request paths into one normal form and converts between raw and percent-encoded text.
 * Has_Dot_Segment and a search for "//" act as cheap tests, so the common already-normal path is
 * returned or accepted without rebuilding; only otherwise does Normalize_Path collapse slash runs
 * and then hand the path to Without_Dot_Segments. URL::Parse splits a path at its last "/" and may
 * validate and normalise it, and URL::Normalize rejoins the two parts, normalises them and splits
 * again. Decode copies unchanged bytes in runs and writes out only the replaced ones.
 */
#include "web/url.h"

namespace web::url {

namespace {

int Hex_Value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// Whether a segment of the path is "." or "..": without one, the path is
// its own normal form.
bool Has_Dot_Segment(std::string_view path) {
  // A dot counts only at a segment's start, and only when "." or ".." runs up to the next "/" or
  // the end; "/a/.b" and "/..." hold none.
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos;
       dot = path.find('.', dot + 1)) {
    if (dot > 0 && path[dot - 1] != '/') continue;
    std::size_t end = dot + 1;
    if (end < path.size() && path[end] == '.') ++end;
    if (end == path.size() || path[end] == '/') return true;
  }
  return false;
}

// The path without its "." and ".." segments.
std::string Without_Dot_Segments(std::string_view path) {
  // Segments between slashes; the text after the last slash is the file
  // part, which "." or ".." turn into a directory.
  std::vector<std::string_view> segments;
  // Starts at 1 to skip the leading "/". Example "/a/b/../c": a and b are pushed, ".." pops b, and
  // c is the file part, giving "/a/c"; "/a/." gives "/a/".
  std::size_t start = 1;
  bool ends_with_directory = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view segment =
        path.substr(start, last ? std::string_view::npos : end - start);
    if (segment == ".") {
      ends_with_directory = true;
    } else if (segment == "..") {
      if (segments.empty()) {
        throw URL_Error("web-url: path climbs above the root: " +
                        std::string(path));
      }
      segments.pop_back();
      ends_with_directory = true;
    } else if (last) {
      if (!segment.empty()) {
        segments.push_back(segment);
        ends_with_directory = false;
      }
    } else {
      segments.push_back(segment);
      ends_with_directory = true;
    }
    if (last) break;
    start = end + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    out.append(segments[i]);
    // Only the last segment can go without a trailing "/": a file part that no "." or ".."
    // followed.
    if (i + 1 < segments.size() || ends_with_directory) out += '/';
  }
  return out;
}

}  // namespace

void Collapse_Slashes(std::string& path) {
  std::size_t run = path.find("//");
  if (run == std::string::npos) return;
  // kept is the write position; each "/" whose previous kept byte is a "/" is dropped, so
  // "/a//b///c" becomes "/a/b/c".
  std::size_t kept = run + 1;
  for (std::size_t next = run + 2; next < path.size(); ++next) {
    if (path[next] == '/' && path[kept - 1] == '/') continue;
    path[kept++] = path[next];
  }
  path.resize(kept);
}

std::string Normalize_Path(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    throw URL_Error("web-url: not an absolute path: " + std::string(path));
  }
  // Every request's path is normalised, nearly always already normal.
  if (path.find("//") == std::string_view::npos) {
    if (!Has_Dot_Segment(path)) return std::string(path);
    return Without_Dot_Segments(path);
  }
  // Runs of "/" first, as a file system reads them: "/a//../b" is "/b".
  std::string collapsed(path);
  Collapse_Slashes(collapsed);
  if (!Has_Dot_Segment(collapsed)) return collapsed;
  return Without_Dot_Segments(collapsed);
}

void Check_Path(std::string_view path) {
  if (!path.empty() && path.front() == '/' && !Has_Dot_Segment(path)) return;
  // Called only for the error it may raise; the normal form it returns is discarded.
  Normalize_Path(path);
}

URL URL::Parse(std::string_view path, bool check_validity, bool normalize) {
  if (path.empty() || path.front() != '/') {
    throw URL_Error("web-url: not an absolute path: " + std::string(path));
  }
  if (check_validity) Check_Path(path);
  // Always found, since the path starts with "/"; "/x" splits into "/" and "x".
  std::size_t slash = path.find_last_of('/');
  URL url(std::string(path.substr(0, slash + 1)),
          std::string(path.substr(slash + 1)));
  if (normalize) url.Normalize();
  return url;
}

void URL::Normalize() {
  // Has_Dot_Segment sees path_ only, and path_ ends in "/", so a file part of "." or ".." has to
  // be tested on its own.
  if (!Has_Dot_Segment(path_) && file_ != "." && file_ != ".." &&
      path_.find("//") == std::string::npos) {
    return;
  }
  std::string normal = Normalize_Path(Pathname());
  std::size_t slash = normal.find_last_of('/');
  file_ = normal.substr(slash + 1);
  path_ = normal.substr(0, slash + 1);
}

std::string Decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  // Bytes kept as they are go in runs: every request's path is decoded.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char character = text[i];
    // Needs both digits inside the text; "%4" at the end, or "%zz", stays in the run as it is.
    if (character == '%' && i + 2 < text.size()) {
      int high = Hex_Value(text[i + 1]);
      int low = Hex_Value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.append(text.substr(run, i - run));
        out += static_cast<char>(high * 16 + low);
        i += 2;
        // Example "a%41+b" with plus_is_blank: "a" is flushed, "A" added, "+" becomes a blank, and
        // the tail "b" is appended last, giving "aA b".
        run = i + 1;
      }
    } else if (character == '+' && plus_is_blank) {
      out.append(text.substr(run, i - run));
      out += ' ';
      run = i + 1;
    }
  }
  out.append(text.substr(run));
  return out;
}

std::string Encode(std::string_view text, std::string_view also_kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char character : text) {
    unsigned char byte = static_cast<unsigned char>(character);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
        byte == '_' || byte == '~' ||
        also_kept.find(character) != std::string_view::npos) {
      out += character;
    } else {
      out += '%';
      // The high nibble, then the low one: byte 0xE9 becomes "%E9".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Decode_Query(
    std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  For_Each_Query_Pair(query, [&pairs](std::string name, std::string value) {
    pairs.emplace_back(std::move(name), std::move(value));
  });
  return pairs;
}

}  // namespace web::url
