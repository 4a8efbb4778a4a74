// The built-in web files: the seven page templates, the style sheet, the five
// pictures and the resource folder's Makefile. Each is compiled into the
// program as one gzip member (see "server/res_content.h", generated from the
// folder resources/) and served through the store of embedded files
// (web/embedded.h), where a file of the same name under the root point
// overrides it.
#ifndef SERVER_RES_H_
#define SERVER_RES_H_

namespace res {

// Registers the fourteen built-in files with web::embedded under their name
// followed by ".gz" ("index.tpl.gz"), each with its own file time, taken as a
// local time. Only the first call does anything. The hosts call it once at
// start-up, before the web server accepts requests. Thread-safe.
void Init();

// True once Init has been called. Thread-safe.
bool Initialized();

}  // namespace res

#endif  // SERVER_RES_H_
