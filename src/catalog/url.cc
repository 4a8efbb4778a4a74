#include "catalog/url.h"

#include <string_view>
#include <vector>

#include "base/escape.h"
#include "base/log.h"

namespace vek::url {

namespace {

// Fields between the "/" characters; the empty text has none.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type slash = text.find('/', start);
    if (slash == std::string::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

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
  const std::string_view second =
      Without_First_Delimiter(Without_Last_Delimiter(second_url));
  if (first_url.empty()) return std::string(second);
  const std::string_view first = Without_Last_Delimiter(first_url);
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
  if (slash == std::string::npos) return stripped;
  return stripped.substr(slash + 1);
}

void SplitUrl(const std::string& url, std::string& path,
              std::string& file_name) {
  if (url.empty()) return;
  std::string::size_type slash = url.rfind('/');
  std::string::size_type cut = slash == std::string::npos ? 0 : slash + 1;
  path = url.substr(0, cut);
  file_name = url.substr(cut);
}

bool IsParent(const std::string& parent, const std::string& url) {
  std::vector<std::string> fields = Fields(StripLastDelimiter(url));
  if (fields.size() < 2) return false;
  std::string prefix;
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    prefix += fields[i];
    prefix += '/';
  }
  prefix = StripLastDelimiter(prefix);
  if (prefix.empty()) prefix = "/";
  if (log::Debug_On()) {
    log::debug::Log("VEK.URL.IsParent",
                    " is parent of the url -" + base::Cut_Field(prefix) +
                        "- with -" + base::Cut_Field(parent) + "- ?");
  }
  return prefix == parent;
}

}  // namespace vek::url
