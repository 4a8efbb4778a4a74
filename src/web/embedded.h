// Store of files built into the program (templates, style sheet, pictures),
// kept gzip-compressed under their stored name ("index.tpl.gz") and asked for
// by their plain name ("index.tpl").
//
// Thread-safe: registration normally happens once at start, but lookups from
// request threads may overlap with a late registration.
#ifndef WEB_EMBEDDED_H_
#define WEB_EMBEDDED_H_

#include <ctime>
#include <string>

#include "base/exception.h"

namespace web::embedded {

// Raised by Content when the file is not registered or its bytes do not
// unpack.
BASE_DECLARE_EXCEPTION(Embedded_Error, "WEB.EMBEDDED.EMBEDDED_ERROR");

// Registers (or replaces) a file: name as stored, e.g. "index.tpl.gz", gzip
// bytes, file time.
void Register(const std::string& name, std::string gzip_bytes,
              std::time_t modified);

// Asked with the plain name ("index.tpl"): the entry "index.tpl.gz" exists?
bool Exists(const std::string& plain_name);

// Unpacked content of "<plain_name>.gz"; raises when it is not registered.
std::string Content(const std::string& plain_name);

}  // namespace web::embedded

#endif  // WEB_EMBEDDED_H_
