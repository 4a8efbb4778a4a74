#ifndef CATALOG_URL_H_
#define CATALOG_URL_H_

#include <string>

// Text operations on "/"-separated URL paths shared by the catalogues, the
// thumbnail cache and the request handlers. Only "/" is special: nothing is
// decoded or normalised, "." and ".." mean nothing here and case counts.
// Pure functions (IsParent also writes a debug line); none raises.
// Thread-safe.
namespace vek::url {

// Url without one trailing "/" ("/" alone gives "").
std::string StripLastDelimiter(const std::string& Url);

// Url without one leading "/" ("/" alone gives "").
std::string StripFirstDelimiter(const std::string& Url);

// Url1 without one trailing "/", then "/", then Url2 without one leading and
// one trailing "/". An empty Url1 gives Url2 stripped at both ends; an empty
// Url2 gives Url1 without one trailing "/".
std::string Concat(const std::string& Url1, const std::string& Url2);

// The last element of Url once one trailing "/" is dropped:
// "/photos/2007/" and "/photos/2007" give "2007", "/" and "a//" give "".
std::string GetLastElement(const std::string& Url);

// Cuts Url after its last "/": Path keeps that "/", Filename is the rest.
// An empty Url leaves Path and Filename as they were.
void SplitUrl(const std::string& Url, std::string& Path, std::string& Filename);

// True when Parent is, as text, the directory that directly contains Url
// ("/" for "/photos", "/photos" for "/photos/old"). Exact comparison: a
// Parent with a trailing "/" matches only when it is "/" itself.
bool IsParent(const std::string& Parent, const std::string& Url);

}  // namespace vek::url

#endif  // CATALOG_URL_H_
