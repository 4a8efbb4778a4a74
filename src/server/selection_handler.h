#ifndef SERVER_SELECTION_HANDLER_H_
#define SERVER_SELECTION_HANDLER_H_

#include <cstddef>
#include <string>

#include "server/selection.h"
#include "server/session.h"
#include "web/parameters.h"
#include "web/response.h"

// The selection commands: every request whose file name is "selection" (in
// any case, in any directory). Through them a user creates selections from
// the pictures ticked on a directory page, adds and removes pictures, looks
// at the list of selections and at one selection's pages, and sends a
// selection by e-mail (server/selection_mail.h). The handler works on the
// request's own copy of the session record, which the dispatcher stores
// back after it, also when it raised.
//
// Pages are rendered from templates found by page::Recurse_Find_Template_File
// under the configuration's RootPoint, else from the built-in files, without
// any cache. Tags: selection list page URI, SELECTIONS; selection page URI,
// IMAGES (stored picture URLs), SELECTION_NAME; redirect page
// REDIRECT_MESSAGE, REDIRECT. Vector tags have the separator ", ".
//
// No state of its own; thread-safe.
namespace vek::server::selectionhandler {

// The most pictures a selection holds: each stored URL lives in the
// session's memory and is read again by every page and mailing.
inline constexpr std::size_t kMax_Selection_Pictures = 1000;

// The answer (text/plain) to an add that would pass kMax_Selection_Pictures.
inline constexpr char kSelection_Full[] =
    "selection full: a selection holds at most 1000 pictures";

// The handler of the dispatcher's chain (server/request_handler.h). Returns
// Treated unchanged, leaving Response and Session alone, unless Filename is
// "selection" in any case; then it answers and returns true, always with
// status 200:
//   "cmd" "add"      the pictures of every parameter whose name holds
//                    "img_" (Path followed by the value, in request order)
//                    appended to the selection "name"; redirect page
//                    "images added" to "selection?list=&name=" and the name
//                    percent-encoded;
//   "cmd" "create"   the selection "newselection" made of those pictures
//                    alone (replacing one of that name); the same redirect;
//   "cmd" "remove"   the first stored URL equal to each "img_" value
//                    removed from "name"; the selection page;
//   "cmd" "send"     the e-mail (server/selection_mail.h);
//   other "cmd"      "unsupported request .." (text/plain);
//   "name" + "add"   Path and the value of "add" appended to "name", which
//                    is created when missing; "selection added" (text/plain);
//   "name" + "list"  the selection page, template "template" or
//                    "selection.tpl";
//   "list" alone     the selection list page ("selectionlist.tpl");
//   anything else    "unknown request ... " (text/plain).
// Every request that adds pictures (add, create, "name" + "add") is first
// checked with CheckRight against the session user's rights on Path; a
// refusal ("forbidden access") is the answer and nothing changes. An add
// that would leave the selection with more than kMax_Selection_Pictures
// pictures is refused whole: kSelection_Full is the answer and nothing
// changes.
// Raises base::Constraint_Error ("key not in map") for "cmd" "add" or
// "remove", or "name" + "list", naming no selection (nothing changed), the
// template errors of the pages, and what the e-mail raises.
bool Selection_Handler(const std::string& Path, const std::string& Filename,
                       const web::Parameter_List& Parameters,
                       web::Response& Response, session::Session_Type& Session,
                       bool Treated);

// The selection list page for the request directory URI, rendered from
// TemplateName with the names of Selection in list order. Raises
// page::Forbidden_Template for a name not ending in ".tpl", the lookup's
// page::Unsafe_File_Name (a name holding "/" or equal to ".."),
// templates::Template_Not_Found and templates::Template_Error.
std::string Browse_Selection_List(const std::string& URI,
                                  const std::string& TemplateName,
                                  const selection::SelectionList& Selection);

// The page of the selection Name holding Sel's picture URLs in stored order
// (tag IMAGES) and, for the pictures' sources, the same URLs relative to the
// page's directory URI (tag LINKS), so they hold under any URL prefix of the
// host. TemplateName is used as given (a bare file name). Raises as
// Browse_Selection_List.
std::string Browse_Selection(const std::string& URI,
                             const std::string& TemplateName,
                             const std::string& Name,
                             const selection::ImageSelection& Sel);

// The redirect page: RedirectMessage shown, the browser sent on to
// RedirectURL. Raises as Browse_Selection_List.
std::string Construct_Redirect_Page(const std::string& URI,
                                    const std::string& TemplateName,
                                    const std::string& RedirectMessage,
                                    const std::string& RedirectURL);

// S1 when it is not empty, else Default.
std::string Default(const std::string& S1, const std::string& Default);

// The target of the redirect pages: "selection?list=&name=" followed by Name
// percent-encoded (every byte but letters, digits and "-._~"), so that any
// name reaches the selection page intact.
std::string Selection_Page_URL(const std::string& Name);

}  // namespace vek::server::selectionhandler

#endif  // SERVER_SELECTION_HANDLER_H_
