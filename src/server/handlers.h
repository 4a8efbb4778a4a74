#ifndef SERVER_HANDLERS_H_
#define SERVER_HANDLERS_H_

#include <string>
#include <vector>

#include "base/exception.h"
#include "catalog/catalog.h"
#include "server/page_builder.h"
#include "server/request_handler.h"
#include "server/session.h"
#include "web/parameters.h"
#include "web/response.h"

// The request handlers of the picture catalogues and the rights check they
// share. Each handler has the form of Request_Handler (server/
// request_handler.h): it answers by filling response and returning true, or
// declines by returning false without touching response; its failures are
// exceptions, which the dispatcher turns into the error page. They reach
// the catalogues through server::C() and read server::Config(); both are
// fixed after server::Init. Every handle they obtain is released before
// they return. Thread-safe: any number of requests at once.
namespace vek::server {

// An allowed-URL field that is not a valid regular expression.
BASE_DECLARE_EXCEPTION(Invalid_Expression, "VEK.SERVER.INVALID_EXPRESSION");
// A pixel budget from a request above what Check_Budget allows.
BASE_DECLARE_REQUEST_EXCEPTION(Budget_Too_Large, "VEK.SERVER.BUDGET_TOO_LARGE");

// The largest pixel budget a built-in page asks for (the large selection
// page). A thumbnail is decoded and resized in memory, so a budget from a
// request is held to this unless it is a configured scale.
inline constexpr int kMax_Request_Budget = 2'000'000;

// Returns budget when it is one of scales or at most the larger of
// kMax_Request_Budget and the largest of scales; raises Budget_Too_Large
// otherwise. Thread-safe.
int Check_Budget(int budget, const std::vector<int>& scales);

// Whether the user of allowed_url (regular expressions separated by ",",
// each used as it is, blanks included) is refused the directory url.
// Returns false when one expression matches some part of url
// (case-sensitive, unanchored unless the expression says "^" or "$";
// bytes, not UTF-8 characters): response is then untouched. Otherwise puts
// the refusal into response (403, "text/html", "forbidden access") and
// returns true. An empty allowed_url allows nothing, and an empty field (a
// trailing or doubled ",") is skipped rather than matching everything. Each
// expression is compiled once per process and reused. Raises Invalid_Expression
// when an expression tried does not compile, and base::Constraint_Error for
// more than 1000 fields. treated is not read.
bool CheckRight(const std::string& allowed_url, const std::string& url,
                web::Response& response, bool treated);

// Why expression, one field of an allowed URL text, does not compile as
// CheckRight compiles it (RE2's words); empty when it compiles.
// Thread-safe.
std::string Expression_Error(const std::string& expression);

// Whether the user of allowed_url may open the directory url: CheckRight's
// test, without an answer. Raises as CheckRight does.
bool May_Open(const std::string& allowed_url, const std::string& url);

// The filter of the sub-directories of the directory path ("/2007/") that
// the user of allowed_url may open: a sub-directory "x" is kept when May_Open
// allows "/2007/x/". Empty (keeps all, checks nothing) for the public user's
// ".*", which allows every path. A picture needs no filter: it is checked
// with the path of its directory, which the page or listing has passed.
// allowed_url must outlive the filter.
page::Name_Filter Openable_Sub_Directories(const std::string& allowed_url,
                                           const std::string& path);

// The plain-text listing of the directory below "/API/" (in any case):
// "/API/2007/x" lists "/2007/". The listed directory is checked with
// CheckRight against the session user's rights first, and a refusal is
// the answer; the listing names only the sub-directories the user may open
// (Openable_Sub_Directories). A directory the catalogue does not have
// (catalog::Directory::Was_Found) gets its empty listing with 404. Declines
// every other path. Writes the debug lines
// "api request" and "path : " with the listed path (context
// "VEK.Server.Text_Handler").
bool Text_Handler(const std::string& path, const std::string& file_name,
                  const web::Parameter_List& parameters,
                  web::Response& response, session::Session_Type& session,
                  bool treated);

// Checks path against the session user's rights for every request it sees
// and answers the refusal itself. Otherwise answers the directory page
// (page::Browse, template "index.tpl" or the last element of the parameter
// "template"), naming only the sub-directories the user may open
// (Openable_Sub_Directories), for the file names "" and "LIST" (any case),
// with 404 for a directory the catalogue does not have
// (catalog::Directory::Was_Found),
// and declines the rest.
bool Directory_Handler(const std::string& path, const std::string& file_name,
                       const web::Parameter_List& parameters,
                       web::Response& response, session::Session_Type& session,
                       bool treated);

// Checks path as Directory_Handler does, then takes file names ending in
// ".JPG" (any case) and declines the rest. With the parameter "size" it
// answers the thumbnail for that budget ("small" or "" mean 50000), or 503
// with "Retry-After: 1" when its build would wait behind a full queue of
// builds (thumbnail::Build_Queue_Full) or its wait for a build is stopped
// (thumbnail::Build_Stopped); else
// with "template" the picture page (page::Browse_File); else the full-size
// file, streamed, with the cache directive
// "no-cache, max-age=0, s-maxage=0". Raises Image_Not_Found
// ("vek-server:321") when the directory has no such picture,
// Directory_Not_Found ("vek-server:314") when the catalogue has no
// directory, base::Constraint_Error (cause kRequest) for a size that is not
// a decimal integer, is negative or is 0, Budget_Too_Large for a budget
// Check_Budget refuses, and what the catalogue, the thumbnail cache and the
// page builder raise.
bool Catalog_Handler(const std::string& path, const std::string& file_name,
                     const web::Parameter_List& parameters,
                     web::Response& response, session::Session_Type& session,
                     bool treated);

namespace text_handler {

// The listing of directory: "DIRS:", the sub-directory names joined by "|", a
// carriage return (no line feed), "IMGS:" and the picture names joined by
// "|", both in catalogue order; as a 200 "text/plain" answer. Only the
// sub-directories that shown_directory keeps are named. Raises
// base::Constraint_Error for a null directory and the catalogue's exceptions.
web::Response Dir_Handler(catalog::Directory* directory,
                          const page::Name_Filter& shown_directory = {});

}  // namespace text_handler

}  // namespace vek::server

#endif  // SERVER_HANDLERS_H_
