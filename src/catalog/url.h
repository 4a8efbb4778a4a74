#ifndef CATALOG_URL_H_
#define CATALOG_URL_H_

#include <string>

// Text operations on "/"-separated URL paths shared by the catalogues, the
// thumbnail cache and the request handlers. Only "/" is special: nothing is
// decoded or normalised, "." and ".." mean nothing here and case counts.
// Pure functions (IsParent also writes a debug line); none raises.
// Thread-safe.
namespace vek::url {

// url without one trailing "/" ("/" alone gives "").
std::string StripLastDelimiter(const std::string& url);

// url without one leading "/" ("/" alone gives "").
std::string StripFirstDelimiter(const std::string& url);

// first_url without one trailing "/", then "/", then second_url without one
// leading and one trailing "/". An empty first_url gives second_url stripped at
// both ends; an empty second_url gives first_url without one trailing "/".
std::string Concat(const std::string& first_url, const std::string& second_url);

// The last element of url once one trailing "/" is dropped:
// "/photos/2007/" and "/photos/2007" give "2007", "/" and "a//" give "".
std::string GetLastElement(const std::string& url);

// Cuts url after its last "/": path keeps that "/", file_name is the rest.
// An empty url leaves path and file_name as they were.
void SplitUrl(const std::string& url, std::string& path,
              std::string& file_name);

// True when parent is, as text, the directory that directly contains url
// ("/" for "/photos", "/photos" for "/photos/old"). Exact comparison: a
// parent with a trailing "/" matches only when it is "/" itself.
bool IsParent(const std::string& parent, const std::string& url);

}  // namespace vek::url

#endif  // CATALOG_URL_H_
