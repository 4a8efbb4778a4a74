#ifndef SERVER_SELECTION_HANDLER_H_
#define SERVER_SELECTION_HANDLER_H_

#include <cstddef>
#include <string>

#include "base/exception.h"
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

// A command names a selection the session does not hold; the message names
// it, escaped and cut as in a log line.
BASE_DECLARE_NOT_FOUND_EXCEPTION(
    Selection_Not_Found, "VEK.SERVER.SELECTIONHANDLER.SELECTION_NOT_FOUND");

// The most pictures a selection holds: each stored URL lives in the
// session's memory and is read again by every page and mailing.
inline constexpr std::size_t kMax_Selection_Pictures = 1000;

// The answer (text/plain) to an add that would pass kMax_Selection_Pictures.
inline constexpr char kSelection_Full[] =
    "selection full: a selection holds at most 1000 pictures";

// The most selections a session holds: without it, one session could make
// new selections without end, each bounded on its own.
inline constexpr std::size_t kMax_Session_Selections = 100;

// The answer (text/plain) to a request that would make one selection more
// than kMax_Session_Selections.
inline constexpr char kToo_Many_Selections[] =
    "too many selections: a session holds at most 100 selections";

// The longest picture URL (directory path and picture name) a selection
// stores, in bytes: well above any real path, and a thousand of them stay
// far below kMax_Record_Bytes only when they are this short.
inline constexpr std::size_t kMax_Picture_URL = 4096;

// The answer (text/plain) to an add of a longer picture URL.
inline constexpr char kPicture_URL_Too_Long[] =
    "picture URL too long: a picture URL holds at most 4096 bytes";

// The longest selection name, in bytes: a name is shown in every page's
// list of selections, so it is kept to what a person types.
inline constexpr std::size_t kMax_Selection_Name = 256;

// The answer (text/plain) to a request that would store a longer name.
inline constexpr char kSelection_Name_Too_Long[] =
    "selection name too long: a selection name holds at most 256 bytes";

// The answer (text/plain) to a request that would make the session's record
// pass session::kMax_Record_Bytes.
inline constexpr char kSession_Full[] =
    "session full: the record of a session holds at most 1 MiB";

// The handler of the dispatcher's chain (server/request_handler.h). Returns
// treated unchanged, leaving response and session alone, unless file_name is
// "selection" in any case; then it answers and returns true, always with
// status 200:
//   "cmd" "add"      the pictures of every parameter whose name holds
//                    "img_" (path followed by the value, in request order)
//                    appended to the selection "name"; redirect page
//                    "images added" to "selection?list=&name=" and the name
//                    percent-encoded;
//   "cmd" "create"   the selection "newselection" made of those pictures
//                    alone (replacing one of that name); the same redirect;
//   "cmd" "remove"   the first stored URL equal to each "img_" value
//                    removed from "name"; the selection page;
//   "cmd" "send"     the e-mail (server/selection_mail.h);
//   other "cmd"      "unsupported request .." (text/plain);
//   "name" + "add"   path and the value of "add" appended to "name", which
//                    is created when missing; "selection added" (text/plain);
//   "name" + "list"  the selection page, template "template" or
//                    "selection.tpl";
//   "list" alone     the selection list page ("selectionlist.tpl");
//   anything else    "unknown request ... " (text/plain).
// Every request that adds pictures (add, create, "name" + "add") is first
// checked with CheckRight against the session user's rights on path; a
// refusal ("forbidden access") is the answer and nothing changes. An add
// that would leave the selection with more than kMax_Selection_Pictures
// pictures is refused whole: kSelection_Full is the answer and nothing
// changes. One that would make a new selection when the session holds
// kMax_Session_Selections already is refused: kToo_Many_Selections is the
// answer and nothing changes. So are, each with its own answer, one whose
// name passes kMax_Selection_Name, one with a picture URL (path and name)
// longer than kMax_Picture_URL, and one that would make the session record
// pass session::kMax_Record_Bytes.
// Raises base::Constraint_Error ("key not in map") for "cmd" "add" or
// "remove", or "name" + "list", naming no selection (nothing changed), the
// template errors of the pages, and what the e-mail raises.
bool Selection_Handler(const std::string& path, const std::string& file_name,
                       const web::Parameter_List& parameters,
                       web::Response& response, session::Session_Type& session,
                       bool treated);

// Whether a request for file_name with parameters is a selection command
// that changes the session's selections or sends mail: file_name
// "selection" in any case with "cmd" "add", "create", "remove" or "send",
// or with "name" and "add" and no "cmd".
bool Changes_Or_Sends(const std::string& file_name,
                      const web::Parameter_List& parameters);

// The answer (403, text/plain) of the dispatcher to such a command sent
// from another site's page.
inline constexpr char kCross_Site_Refused[] =
    "cross-site request refused: selections are changed and sent only from "
    "this site's own pages";

// The selection list page for the request directory uri, rendered from
// template_name with the names of selection_list in list order. Raises
// page::Forbidden_Template for a name not ending in ".tpl", the lookup's
// page::Unsafe_File_Name (a name holding "/" or equal to ".."),
// templates::Template_Not_Found and templates::Template_Error.
std::string Browse_Selection_List(
    const std::string& uri, const std::string& template_name,
    const selection::SelectionList& selection_list);

// The page of the selection name holding the picture URLs of pictures in stored
// order (tag IMAGES) and, for the pictures' sources, the same URLs relative to
// the page's directory uri (tag LINKS), so they hold under any URL prefix of
// the host. template_name is used as given (a bare file name). Raises as
// Browse_Selection_List.
std::string Browse_Selection(const std::string& uri,
                             const std::string& template_name,
                             const std::string& name,
                             const selection::ImageSelection& pictures);

// The redirect page: redirect_message shown, the browser sent on to
// redirect_url. Raises as Browse_Selection_List.
std::string Construct_Redirect_Page(const std::string& uri,
                                    const std::string& template_name,
                                    const std::string& redirect_message,
                                    const std::string& redirect_url);

// value when it is not empty, else fallback.
std::string Default(const std::string& value, const std::string& fallback);

// The target of the redirect pages: "selection?list=&name=" followed by name
// percent-encoded (every byte but letters, digits and "-._~"), so that any
// name reaches the selection page intact.
std::string Selection_Page_URL(const std::string& name);

// The selection of session stored under name; raises Selection_Not_Found
// when there is none.
selection::ImageSelection Stored_Selection(const session::Session_Type& session,
                                           const std::string& name);

}  // namespace vek::server::selectionhandler

#endif  // SERVER_SELECTION_HANDLER_H_
