/*
 * Joins and cuts "/"-separated paths as plain text. Two string_view helpers drop at most one
 * delimiter at either end without copying, and the exported functions build their std::string
 * results from those views, so no intermediate strings are made. IsParent compares the directory
 * part of url with parent exactly, and writes a debug line when debugging is on.
 */
#include "catalog/url.h"

#include <string_view>

#include "base/escape.h"
#include "base/log.h"

namespace vek::url {

namespace {

std::string_view Without_Last_Delimiter(std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string_view Without_First_Delimiter(std::string_view url) {
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return url;
}

}  // namespace

std::string StripLastDelimiter(const std::string& url) {
  return std::string(Without_Last_Delimiter(url));
}

std::string StripFirstDelimiter(const std::string& url) {
  return std::string(Without_First_Delimiter(url));
}

std::string Concat(const std::string& first_url,
                   const std::string& second_url) {
  // second is stripped before first_url is looked at, so an empty first_url returns it cut at both
  // ends: Concat("", "/a/") gives "a".
  const std::string_view second =
      Without_First_Delimiter(Without_Last_Delimiter(second_url));
  if (first_url.empty()) return std::string(second);
  const std::string_view first = Without_Last_Delimiter(first_url);
  // This tests second_url as given, not the stripped view: Concat("/x/", "/") strips "/" to "",
  // reaches the join and gives "/x" + "/" + "", that is "/x/".
  if (second_url.empty()) return std::string(first);
  // Built in one piece: every lookup joins a few of them.
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  joined.append(first);
  joined += '/';
  joined.append(second);
  return joined;
}

std::string GetLastElement(const std::string& url) {
  std::string stripped = StripLastDelimiter(url);
  std::string::size_type slash = stripped.rfind('/');
  // Without a "/", the whole stripped text is the last element: "a/" gives "a".
  if (slash == std::string::npos) return stripped;
  return stripped.substr(slash + 1);
}

void SplitUrl(const std::string& url, std::string& path,
              std::string& file_name) {
  if (url.empty()) return;
  std::string::size_type slash = url.rfind('/');
  // For "/a/b.jpg", cut is 3, so path is "/a/" and file_name is "b.jpg". For "b.jpg", cut is 0, so
  // path is "" and file_name is "b.jpg".
  std::string::size_type cut = slash == std::string::npos ? 0 : slash + 1;
  path.assign(url, 0, cut);
  file_name.assign(url, cut);
}

bool IsParent(const std::string& parent, const std::string& url) {
  const std::string_view path = Without_Last_Delimiter(url);
  const std::string_view::size_type slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  // A slash at 0 means url sits directly under the root: "/photos" gives prefix "/", where substr
  // would give "".
  const std::string_view prefix = slash == 0 ? "/" : path.substr(0, slash);
  if (log::Debug_On()) {
    // Appended piece by piece into one buffer: a chain of + would allocate
    // once per piece.
    constexpr std::string_view kBefore = " is parent of the url -";
    constexpr std::string_view kBetween = "- with -";
    constexpr std::string_view kAfter = "- ?";
    std::string message(kBefore);
    message.append(base::Cut_Field(prefix))
        .append(kBetween)
        .append(base::Cut_Field(parent))
        .append(kAfter);
    log::debug::Log("VEK.URL.IsParent", message);
  }
  return prefix == parent;
}

}  // namespace vek::url
