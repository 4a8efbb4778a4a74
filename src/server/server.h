#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "catalog/composite_catalog.h"
#include "server/config.h"
#include "server/request_handler.h"
#include "server/session.h"
#include "server/users.h"
#include "web/net_log.h"
#include "web/request.h"
#include "web/response.h"

// The web front end: the state every request shares (the composite
// catalogue, the configuration copy and the session records), its start and
// stop, the authentication and session handling, and the dispatch of each
// request through the handler chain (server/request_handler.h).
//
// The shared state is made on first use with its start values: a composite
// catalogue without mounts, a configuration record with its field defaults
// and no session record. Init replaces the first two before the web server
// starts; requests only read them afterwards, without a lock. The session
// records are reached only through the session operations below, which hold
// the semaphore M for one map operation each.
namespace vek::server {

// A picture name that an existing directory does not hold ("vek-server:321").
BASE_DECLARE_NOT_FOUND_EXCEPTION(Image_Not_Found, "VEK.SERVER.IMAGE_NOT_FOUND");
// The catalogue returned no directory ("vek-server:314").
BASE_DECLARE_NOT_FOUND_EXCEPTION(Directory_Not_Found,
                                 "VEK.SERVER.DIRECTORY_NOT_FOUND");

// The most bytes (session::Record_Bytes) all session records hold together,
// 256 records of the largest size: past it sessions are dropped in the web
// session store's eviction order, so many full sessions cannot take the
// host's memory.
inline constexpr std::size_t kMax_All_Records = std::size_t{256} << 20;

// The realm of the Digest challenge.
inline constexpr char kRealm[] = "Authentification de l'utilisateur";

// Brings the front end up: adds the warnings of
// config::Warn_Doubtful_Settings for catalogs and vek_config's users to
// warnings (to a list of its own without it), mounts
// catalogs as the composite catalogue, keeps a copy of vek_config, opens the
// thumbnail cache on its directory and scales (starting the prefetch walk
// from the catalogue's root "/" when asked), sends network events and errors
// to the debug log and registers Delete_Session as the web session-deletion
// callback, and sets the process's stack-names switch (base::Set_Stack_Names)
// to the configuration's debug switch. Writes its debug lines in that order,
// then starts the thread that writes the counts of repeated errors.
// Raises what the composite catalogue or the thumbnail cache raises
// (dbmstorage::Open_File_Failed for a thumbnail directory that cannot hold the
// databases), before any callback is registered. Call it on the host's main
// thread before the web server starts.
void Init(const compositecatalog::CatEntry_Array_Access& catalogs,
          const config::Server_Config_Info& vek_config);
void Init(const compositecatalog::CatEntry_Array_Access& catalogs,
          const config::Server_Config_Info& vek_config,
          config::Warnings& warnings);

// Takes it down: stops the network logging, closes the composite catalogue
// and then the thumbnail cache (ending the prefetch walk), and writes the
// counts of repeated errors not written yet. The session
// records and the configuration copy stay. Call it after the web server has
// stopped.
void Close();

// The network event and error callbacks: one debug line each, with the
// context "EVENT SOCKET" (the event's name) or "ERROR SOCKET" (the text).
// Thread-safe.
void Event(web::net_log::Event_Type action);
void Error(const std::string& message);

// The shared state, for the request handlers. Only read after Init.
const config::Server_Config_Info& Config();
const compositecatalog::Catalog_Access& C();

// Settles the request's session record. Loads the record when the web
// session already holds "user"; otherwise creates one for
// users::Public_User (no authentication configured) or for the configured
// user whose Digest answer passes, and sets "user" to the user's name, so a
// web session is authenticated once. A request without a live web session
// starts one then, and a user who signs in gets a new web session id (the
// old one and its record are deleted): the record and "user" are under the
// new id, which response carries as its session cookie. Returns true when
// it has put the 401 Digest challenge (realm kRealm) into response instead,
// with no web session started: no credentials, an unknown user or a wrong
// password; a right answer on a stale nonce, or with a nonce count taken
// before ("nonce count replayed"), gets the challenge with stale=true.
// Raises when a record that should exist is missing. Thread-safe.
bool Check_User_Authentification(const web::Request& request,
                                 session::Session_Type& session,
                                 web::Response& response);

// The session operations; each holds M for one map operation, which copies
// no record (records are shared and never changed once stored), and
// releases it on every path. Their debug lines, like every log line of the
// front end, name a session by web::session::Tag of its id, never by the
// id. A record is stored only while its web session lives: one ended
// meanwhile has had its record deleted already, and nothing would delete a
// new one. Each store tells the web session store what the session would
// lose (web::session::Worth: its sign-in, its selections, or nothing) and
// the record's bytes; the store bounds the count of sessions and, from
// Init on, the bytes of all records to kMax_All_Records, dropping sessions
// in its one eviction order (those whose cookie never came back first).
// A record whose session the byte bound drops goes with it, with an info
// line.
//
// Copies the record of session_id into session; base::Constraint_Error
// ("key not in map") when session_id has none.
void Load_Session(const std::string& session_id,
                  session::Session_Type& session);
// Sets session to Null_Session with user as its user, stored under session_id
// while its web session lives. When session_id already has a record (two
// first requests of one web session racing), that record is copied into
// session instead and left as it is.
void Create_Session(const std::string& session_id, const users::User& user,
                    session::Session_Type& session);
// Stores a copy of session under session_id, inserting or replacing, while
// its web session lives.
void Save_Session(const std::string& session_id,
                  const session::Session_Type& session);
// Removes the record of session_id, if any. Never raises (it runs on the web
// library's session cleaner): a failure is written as an error line.
void Delete_Session(const std::string& session_id);

// The first configured user whose Name equals user_login exactly, else
// users::Null_User. Thread-safe after Init.
users::User Find_User(const std::string& user_login);

// Whether request was sent from another site's page: its Sec-Fetch-Site is
// "cross-site", or its Origin (or, without one, its Referer) names a host
// other than its Host header's, ports aside (cookies do not tell ports
// apart); an Origin that names no host ("null") counts as another. A
// request with none of these headers (a client other than a browser) is
// not. Thread-safe (no state).
bool Is_Cross_Site(const web::Request& request);

// text up to, not including, its first NUL character; text when it holds none.
std::string_view Split_At_Special_Character(std::string_view text);

// The request callback of both hosts; translation is the host's URL prefix
// ("" or "/" followed by the catalogue root), cut off the request's
// directory part by its length. Settles the session; answers a selection
// command that changes or sends (selectionhandler::Changes_Or_Sends) with
// 403 and selectionhandler::kCross_Site_Refused when Is_Cross_Site, so
// another site's page cannot use a signed-in browser's cookie; offers the
// request to Handlers() in order (saving the session record after the handler
// unless the web session ended meanwhile), with its peer address named to the
// mail bounds (selectionhandler::Scoped_Mail_Client), and, when none takes
// it, answers the file found by the template lookup under the
// configuration's RootPoint (or the built-in one) with the content type of
// its extension. From the disk only
// web resources are answered (page::Is_Web_Resource_Name, in a directory path
// without an element beginning with "."); any other name gets its built-in
// file when there is one, else 404. Never raises: every
// exception is logged and answered with the error page, whose texts are
// HTML-escaped: the message, followed by the exception information and the
// symbolic call stack only when the configuration's Debug_Log_Output is on.
// Its status tells whose the error is (base::Exception::Cause): 400 for a
// request that asks for what cannot be (a size that is not a number), 404
// for what a request names and does not exist (a picture, a selection, a
// template), 500 for a picture the codec cannot read and for the server's
// own faults. The errors of a request and of a picture the codec cannot
// read, which any client can cause again at will, are logged as the first
// of their kind (name and place raised from) in a minute, and counted after
// it (log::Repeats); the server's faults are logged every time.
// Thread-safe.
web::Response ProcessRequest(const web::Request& request,
                             const std::string& translation);

// The same with another handler chain (for tests).
web::Response ProcessRequest(const web::Request& request,
                             const std::string& translation,
                             const std::vector<Request_Handler>& chain);

}  // namespace vek::server

#endif  // SERVER_SERVER_H_
