#include "catalog/url.h"

#include <vector>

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

}  // namespace

std::string StripLastDelimiter(const std::string& Url) {
  if (Url.empty() || Url.back() != '/') return Url;
  return Url.substr(0, Url.size() - 1);
}

std::string StripFirstDelimiter(const std::string& Url) {
  if (Url.empty() || Url.front() != '/') return Url;
  return Url.substr(1);
}

std::string Concat(const std::string& Url1, const std::string& Url2) {
  if (Url1.empty()) return StripFirstDelimiter(StripLastDelimiter(Url2));
  if (Url2.empty()) return StripLastDelimiter(Url1);
  return StripLastDelimiter(Url1) + "/" +
         StripFirstDelimiter(StripLastDelimiter(Url2));
}

std::string GetLastElement(const std::string& Url) {
  std::string t = StripLastDelimiter(Url);
  std::string::size_type slash = t.rfind('/');
  if (slash == std::string::npos) return t;
  return t.substr(slash + 1);
}

void SplitUrl(const std::string& Url, std::string& Path,
              std::string& Filename) {
  if (Url.empty()) return;
  std::string::size_type slash = Url.rfind('/');
  std::string::size_type cut = slash == std::string::npos ? 0 : slash + 1;
  Path = Url.substr(0, cut);
  Filename = Url.substr(cut);
}

bool IsParent(const std::string& Parent, const std::string& Url) {
  std::vector<std::string> fields = Fields(StripLastDelimiter(Url));
  if (fields.size() < 2) return false;
  std::string p;
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    p += fields[i];
    p += '/';
  }
  p = StripLastDelimiter(p);
  if (p.empty()) p = "/";
  log::debug::Log("VEK.URL.IsParent",
                  " is parent of the url -" + p + "- with -" + Parent + "- ?");
  return p == Parent;
}

}  // namespace vek::url
