#ifndef SERVER_PAGE_H_
#define SERVER_PAGE_H_

#include <string>

#include "base/exception.h"

// Lookup of templates and of the other non-picture files of the web pages.
// Every built-in file (server/res.h) can be overridden by a file of the same
// name under the root point, directly or in a sub-directory along the
// request's directory path; the deepest directory holding it wins. Nothing
// is cached, so a file placed or removed takes effect with the next request.
namespace vek::server::page {

// A file name or directory path that could lead outside the root point (a
// name holding "/" or NUL, a name "..", a ".." element in the path), or the
// name of the configuration file "pelmor.xml" (in any case), which holds the
// users' passwords and usually lies in the root point.
BASE_DECLARE_REQUEST_EXCEPTION(Unsafe_File_Name,
                               "VEK.SERVER.PAGE.UNSAFE_FILE_NAME");

// Whether the raw-file answer may serve file_name (a bare file name) from
// the disk: its extension is one of the web resources below, compared
// without regard to case, and it does not begin with ".". The list keeps
// the files of the system itself (thumbnail databases, logs, pelmor.xml,
// the programs) out of reach, since the root point is usually the
// program's own directory:
//   style sheets and scripts  css js
//   pages and plain text      htm html txt
//   images and icons          png gif jpg jpeg jpe svg ico webp
//   fonts                     woff woff2 ttf otf
// Thread-safe.
bool Is_Web_Resource_Name(const std::string& file_name);

// Whether file_name may be used as a template: it ends in ".tpl" and does
// not begin with ".". Thread-safe.
bool Is_Template_Name(const std::string& file_name);

// Whether file_name names a regular file that can be opened for reading.
// Never raises: a missing file, a directory or a file without read right
// gives false. Thread-safe.
bool Is_File_Exist(const std::string& file_name);

// The directory prefix to put in front of file_name to open it:
//   - path followed by "/" and zero or more elements of url, each followed
//     by "/": the deepest directory along url (a "/"-separated directory
//     path such as "/2007/summer/") under the root path that holds the file,
//     or the root itself when only it holds it;
//   - "" when no directory holds it and the file is built in: the caller
//     then hands the bare file_name to the template engine or to the file
//     answer, which both take the built-in file;
//   - path followed by "/" when the file exists nowhere.
// Writes the debug lines "[VEK.PAGE] Found embedded ressource" (when the
// built-in file is chosen) and "Found page " with the result. Raises
// Unsafe_File_Name for a file_name holding "/" or NUL, equal to ".." or
// naming the configuration file, or a ".." element in url;
// base::Constraint_Error for a url of more than 1000
// "/"-separated fields. Thread-safe.
std::string Recurse_Find_Template_File(const std::string& path,
                                       const std::string& url,
                                       const std::string& file_name);

}  // namespace vek::server::page

#endif  // SERVER_PAGE_H_
