#include "server/server.h"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/escape.h"
#include "base/exception.h"
#include "base/log.h"
#include "base/log_repeats.h"
#include "catalog/thumbnail.h"
#include "server/handlers.h"
#include "server/mutex.h"
#include "server/page.h"
#include "server/selection_handler.h"
#include "server/selection_mail.h"
#include "templates/templates.h"
#include "web/digest.h"
#include "web/embedded.h"
#include "web/mime.h"
#include "web/session.h"
#include "web/url.h"

namespace vek::server {

namespace {

using Record = std::shared_ptr<const session::Session_Type>;

// What ending the session of record would lose: its sign-in, its
// selections, or nothing.
web::session::Worth Worth_Of(const session::Session_Type& record) {
  if (record.User != users::Public_User) return web::session::Worth::kSignedIn;
  return record.Sel == selection::Null_Manager ? web::session::Worth::kNothing
                                               : web::session::Worth::kData;
}

// The session records by web session id. A record is shared and never
// changed once stored: under M a request takes or gives back a pointer, and
// copies or frees the record itself outside. Which records go when they
// hold too much is the web session store's to say (Put_Live).
// Thread-compatible; the one table below is guarded by M.
class Record_Table {
 public:
  // The record of session_id; null when none.
  Record Find(const std::string& session_id) const {
    auto it = records_.find(session_id);
    return it == records_.end() ? nullptr : it->second;
  }

  // Stores record under session_id, inserting or replacing. Returns the
  // record it replaced, for the caller to free outside M.
  Record Put(const std::string& session_id, Record record) {
    std::swap(records_[session_id], record);
    return record;
  }

  // Removes the record of session_id and returns it; null when none.
  Record Remove(const std::string& session_id) {
    auto it = records_.find(session_id);
    if (it == records_.end()) return nullptr;
    Record record = std::move(it->second);
    records_.erase(it);
    return record;
  }

 private:
  std::map<std::string, Record> records_;
};

}  // namespace

// The two-state semaphore of the session records: held for one operation on
// All_Session, which copies no record.
mutex::SC M;
Record_Table All_Session;

namespace {

// Made on first use, so that nothing depends on the order in which the
// units of the program start.
compositecatalog::Catalog_Access& C_State() {
  static compositecatalog::Catalog_Access c = compositecatalog::Init(
      nullptr, std::make_shared<compositecatalog::CatEntry_Array>());
  return c;
}

config::Server_Config_Info& Config_State() {
  static config::Server_Config_Info config;
  return config;
}

// The root directories handed to the thumbnail cache. Its prefetch walk may
// use one until the cache is closed or the process ends, so none is ever
// released.
std::vector<catalog::Directory_Wide_Access>& Walk_Roots() {
  static std::vector<catalog::Directory_Wide_Access> roots;
  return roots;
}

constexpr char kCheck_Context[] = "VEK.Check_User_Authentification";
constexpr char kProcess_Context[] = "VEK.ProcessRequest";

// " 0.031250000": a blank (or "-"), whole seconds, nine decimals.
std::string Duration_Image(std::chrono::nanoseconds duration) {
  std::int64_t nanoseconds = duration.count();
  bool negative = nanoseconds < 0;
  std::uint64_t magnitude = negative
                                ? 0 - static_cast<std::uint64_t>(nanoseconds)
                                : static_cast<std::uint64_t>(nanoseconds);
  char text[48];
  std::snprintf(text, sizeof(text), "%c%" PRIu64 ".%09" PRIu64,
                negative ? '-' : ' ', magnitude / 1'000'000'000u,
                magnitude % 1'000'000'000u);
  return text;
}

// What the error page of an error answers, and whether any client can
// cause the error again at will: the one place that tells the errors of a
// request (and of the files it names) from the server's own faults.
struct Error_Kind {
  int status;
  bool at_will;
};

Error_Kind Kind_Of(base::Exception::Cause cause) {
  switch (cause) {
    case base::Exception::Cause::kRequest:
      return {400, true};
    case base::Exception::Cause::kNot_Found:
      return {404, true};
    case base::Exception::Cause::kBad_Data:
      // The server cannot answer it, but nothing is wrong with the server.
      return {500, true};
    case base::Exception::Cause::kUnreadable:
      // The server's side is at fault (its rights, its descriptors), but
      // any client can ask again.
      return {500, true};
    case base::Exception::Cause::kBusy:
      return {503, true};
    case base::Exception::Cause::kInternal:
      break;
  }
  return {500, false};
}

// The minutes of the errors that clients cause at will, and the thread that
// writes their counts while the front end is up: declared after them, it
// stops first.
struct Error_Counts {
  log::Repeats repeats;
  std::unique_ptr<log::Repeats_Ticker> ticker;
};

Error_Counts& Errors_At_Will() {
  static Error_Counts counts;
  return counts;
}

log::Repeats& Error_Repeats() { return Errors_At_Will().repeats; }

std::unique_ptr<log::Repeats_Ticker>& Error_Ticker() {
  return Errors_At_Will().ticker;
}

// How often the counts of ended minutes are looked for.
constexpr std::chrono::seconds kRepeats_Tick{5};

// The configuration's debug switch, and it alone (the process's stack-names
// switch is set from it), decides what the page and the log tell. Off, the
// page tells only the message, as the exception and its call stack tell
// where the program is loaded and how it is built, and an error the request
// caused (a missing picture, a bad parameter) is one line of the log; other
// errors write their whole text, with the stack as raw addresses. On, the
// page and the log tell everything, the stack resolved to names, a
// developer's aid. An error any client can cause at will is written only
// as the first of its kind in a minute (log::Repeats); a fault of the
// server is written every time.
web::Response Error_Page(const std::exception_ptr& error) {
  const bool debug = Config().Debug_Log_Output;
  const base::Report report = base::Describe(
      error, debug ? base::Stack_Text::kFull : base::Stack_Text::kNone);
  const Error_Kind kind = Kind_Of(report.cause);
  const bool one_line = !debug && report.caused_by_request;
  bool written = true;
  std::string line;
  if (kind.at_will) {
    line = base::Error_Line(report);
    std::string repeat_kind = report.name + '@' + std::to_string(report.place);
    // A picture that cannot be read is told once a minute for each picture
    // and reason (its message names both), not once for all of them: one
    // client's flood of one picture does not hide another's.
    if (report.cause == base::Exception::Cause::kUnreadable) {
      repeat_kind += ' ' + report.message;
    }
    written =
        Error_Repeats().Admit(repeat_kind, line, log::Repeats::Clock::now());
  }
  if (written) {
    log::error::Log(one_line ? line : base::Error_Text(error));
  }
  std::string body = "<H1>ERROR Report : ";
  body += templates::Html_Escape(report.message);
  body += "</H1><BR/><HR/>";
  if (debug) {
    body += templates::Html_Escape(report.information);
    body += templates::Html_Escape(report.stack);
  }
  web::Response response =
      web::Response::Build("text/html", std::move(body), kind.status);
  // Busy for now: the client asks again on its own.
  if (kind.status == 503) response.Add_Header("Retry-After", "1");
  return response;
}

bool Has_Hidden_Element(const std::string& path) {
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

web::Response Raw_Element(const std::string& translated_path,
                          const std::string& file_name) {
  log::debug::Log("VEK.SERVER", "Delivering Raw Elements");
  const std::string content_type =
      web::mime::Content_Type(file_name, "application/octet-stream");
  // The root point is usually the program's own directory: only web
  // resources come from the disk. The built-in files stay public.
  if (!page::Is_Web_Resource_Name(file_name) ||
      Has_Hidden_Element(translated_path)) {
    if (web::embedded::Exists(file_name)) {
      return web::Response::File(content_type, file_name);
    }
    log::debug::Log("VEK.SERVER", "Not a web resource, refused");
    return web::Response::Build("text/html", "<H1>404 Not Found</H1>", 404);
  }
  const std::string directory = page::Recurse_Find_Template_File(
      Config().RootPoint, translated_path, file_name);
  const std::string name = directory + file_name;
  return web::Response::File(
      web::mime::Content_Type(name, "application/octet-stream"), name);
}

// Whether the catalogue has the directory url ("/2007"), as its page would
// find it.
bool Names_A_Directory(const std::string& url) {
  if (url == "/") return true;
  catalog::Directory_Wide_Access directory = C()->Get_Directory(url);
  // A directory on disk is known without listing it.
  if (directory->Identity()) return true;
  // A mount point's parent, which only the listing knows.
  std::vector<std::string> sub_directories;
  std::vector<std::string> images;
  directory->Get_Names(sub_directories, images);
  return directory->Was_Found();
}

// A directory named without its trailing "/" (an address typed or cut
// short): the 301 to the same path with it, as web servers answer, so that
// the page and its relative links work. Only for a directory of the
// catalogue that the user may open, so that no one learns of one that they
// may not. path: the request's directory part, before the host's prefix is
// cut off.
bool Redirect_To_Directory(const std::string& path,
                           const std::string& translation,
                           const std::string& file_name,
                           const web::Parameter_List& parameters,
                           const session::Session_Type& session,
                           web::Response& response) {
  if (file_name.empty()) return false;
  const std::string named = path + file_name;
  // Cut as the dispatcher cuts: the host's own prefix names its root.
  if (named.size() < translation.size()) return false;
  const std::string directory = named.size() == translation.size()
                                    ? std::string("/")
                                    : named.substr(translation.size());
  if (directory.front() != '/') return false;
  if (!May_Open(session.User.Allowed_URL, directory + "/")) return false;
  if (!Names_A_Directory(directory)) return false;
  const std::string location =
      web::url::Encode(named, "/") + "/" + parameters.URI_Format();
  response = web::Response::Build("text/plain", "moved permanently", 301);
  response.Add_Header("Location", location);
  log::debug::Log("VEK.SERVER", "Directory without its trailing /, moved");
  return true;
}

std::string Lower_Case(std::string_view text) {
  std::string lower(text);
  for (char& character : lower) {
    if (character >= 'A' && character <= 'Z') character += 'a' - 'A';
  }
  return lower;
}

// The host of an authority ("host", "host:port", "[v6]:port"), in lower
// case, without its port.
std::string Host_Without_Port(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    return Lower_Case(authority.substr(0, authority.find(']') + 1));
  }
  return Lower_Case(authority.substr(0, authority.find(':')));
}

// The host an absolute URL ("scheme://user@host:port/path") names, in
// lower case; "" when it names none.
std::string Host_Of_URL(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string();
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t user_end = authority.rfind('@');
  if (user_end != std::string_view::npos) {
    authority.remove_prefix(user_end + 1);
  }
  return Host_Without_Port(authority);
}

// Under M, for a live web session: stores record under session_id and
// tells the web session store what its session would lose and its bytes.
// The store ends the sessions that go to keep all records within
// kMax_All_Records, at once, so no request of theirs stores them again and
// their next request starts a new session; their records go here. Appends
// the ids and the records (the one replaced too), which the caller frees
// after M.
void Put_Live(const std::string& session_id, Record record,
              std::vector<std::string>& dropped, std::vector<Record>& freed) {
  const std::size_t bytes = session::Record_Bytes(*record);
  const web::session::Worth worth = Worth_Of(*record);
  freed.push_back(All_Session.Put(session_id, std::move(record)));
  for (std::string& id : web::session::Set_Worth(session_id, worth, bytes)) {
    freed.push_back(All_Session.Remove(id));
    dropped.push_back(std::move(id));
  }
}

// Any client can make sessions go at will: their lines are bounded as the
// errors clients cause are, the first of a minute, then one count line.
void Write_Drop_Count(std::string_view line) {
  log::info::Log("Save_Session", line);
}

struct Drop_Counts {
  log::Repeats repeats{std::chrono::minutes(1), &Write_Drop_Count};
  std::unique_ptr<log::Repeats_Ticker> ticker;
};

Drop_Counts& Drops() {
  static Drop_Counts counts;
  return counts;
}

void Log_Dropped(const std::vector<std::string>& dropped) {
  for (const std::string& id : dropped) {
    if (Drops().repeats.Admit("dropped",
                              "sessions dropped: the session records held "
                              "more than 256 MiB",
                              log::Repeats::Clock::now())) {
      log::info::Log("Save_Session",
                     "session " + web::session::Tag(id) +
                         " dropped, of the holder with the most: the session "
                         "records held more than 256 MiB");
    }
  }
}

// The session of session_id, started by a request whose answer refuses it,
// ends with that answer: a refusal keeps nothing for its client.
void End_Refused_Session(const std::string& session_id) {
  Record removed;
  {
    mutex::Hold hold(M);
    web::session::Remove(session_id);
    removed = All_Session.Remove(session_id);
  }
}

// Null_Session with user as its user. Every session of the public user
// starts with the same record, shared: a flood of first requests adds no
// record of its own per session.
Record New_Record(const users::User& user) {
  static const Record kPublic = std::make_shared<const session::Session_Type>(
      session::Session_Type{users::Public_User, session::Null_Session.Sel});
  if (user == users::Public_User) return kPublic;
  auto created = std::make_shared<session::Session_Type>(session::Null_Session);
  created->User = user;
  return created;
}

// Stores record under session_id unless its web session has ended (expired,
// or pushed out of the bounded store): its record was deleted then, and
// storing it again would leave one that nothing ever removes. The store
// lets an id go before it calls the deletion callback, which takes M: asked
// under M, the answer holds. Returns whether it stored.
bool Store_Live(const std::string& session_id, Record record) {
  std::vector<std::string> dropped;
  std::vector<Record> freed;
  bool stored = false;
  {
    mutex::Hold hold(M);
    if (web::session::Exists(session_id)) {
      Put_Live(session_id, std::move(record), dropped, freed);
      stored = true;
    }
  }
  Log_Dropped(dropped);
  return stored;
}

// Save_Session for the dispatcher, only when the handler changed the record
// from what was loaded: a request that only read it (a picture of a page)
// must not write the state it loaded over what another request of the
// session stored meanwhile.
void Save_Live_Session(const std::string& session_id,
                       const session::Session_Type& session,
                       const session::Session_Type& loaded) {
  if (session == loaded) {
    if (log::Debug_On()) {
      log::debug::Log("Save_Session",
                      "session " + web::session::Tag(session_id));
    }
    return;
  }
  Save_Session(session_id, session);
}

}  // namespace

void Init(const compositecatalog::CatEntry_Array_Access& catalogs,
          const config::Server_Config_Info& vek_config) {
  config::Warnings warnings;
  Init(catalogs, vek_config, warnings);
}

void Init(const compositecatalog::CatEntry_Array_Access& catalogs,
          const config::Server_Config_Info& vek_config,
          config::Warnings& warnings) {
  log::debug::Log("VEK.Catalog.Init", "  ... Version 0.6.21");
  config::Warn_Doubtful_Settings(catalogs, vek_config.Users, warnings);
  C_State() = compositecatalog::Init(C_State(), catalogs);
  Config_State() = vek_config;
  base::Set_Stack_Names(vek_config.Debug_Log_Output);
  log::debug::Log("Initializing thumbnails ...");
  catalog::Directory_Wide_Access root = C_State()->Get_Directory("/");
  catalog::Directory* walk_root = root.get();
  Walk_Roots().push_back(std::move(root));
  const config::Server_Config_Info& config = Config_State();
  thumbnail::Init(config.Thumbnail_Directory, config.Scales, walk_root,
                  config.Thumbnail_Prefetch_Cache_Use);
  log::debug::Log("Thumbnails initialized");
  log::debug::Log("Starting Net Debugging");
  web::net_log::Start(&Event, &Error);
  log::debug::Log("Registering session lifecycle .. ");
  web::session::Set_Callback(&Delete_Session);
  web::session::Default_Store().Set_Max_Bytes(kMax_All_Records);
  log::debug::Log("Registering session lifecycle done ..");
  // Each start counts anew.
  Error_Ticker().reset();
  Error_Repeats().Flush_All();
  Error_Ticker() =
      std::make_unique<log::Repeats_Ticker>(Error_Repeats(), kRepeats_Tick);
  Drops().ticker.reset();
  Drops().ticker =
      std::make_unique<log::Repeats_Ticker>(Drops().repeats, kRepeats_Tick);
}

void Close() {
  log::debug::Log("VEK.Catalog.Close", "Closing ressources");
  web::net_log::Stop();
  C_State()->Close();
  log::debug::Log("VEK.Catalog.Close", "Closing thumbnails ressources");
  thumbnail::Close();
  // Writes the counts of the minutes not yet ended.
  Error_Ticker().reset();
  Drops().ticker.reset();
}

void Event(web::net_log::Event_Type action) {
  log::debug::Log("EVENT SOCKET", web::net_log::Image(action));
}

void Error(const std::string& message) {
  log::debug::Log("ERROR SOCKET", base::Cut_Field(message));
}

const config::Server_Config_Info& Config() { return Config_State(); }

const compositecatalog::Catalog_Access& C() { return C_State(); }

namespace {

// Load_Session, handing back the stored record itself.
Record Load_Record(const std::string& session_id) {
  if (log::Debug_On()) {
    log::debug::Log("load_session", "session " + web::session::Tag(session_id));
  }
  Record record;
  {
    mutex::Hold hold(M);
    record = All_Session.Find(session_id);
  }
  if (record == nullptr) throw base::Constraint_Error("key not in map");
  return record;
}

// Create_Session, handing back the record the session is a copy of.
Record Create_Record(const std::string& session_id, const users::User& user) {
  if (log::Debug_On()) {
    log::debug::Log("Create_Session",
                    "session " + web::session::Tag(session_id));
  }
  Record created = New_Record(user);
  Record existing;
  bool live = false;
  std::vector<std::string> dropped;
  std::vector<Record> freed;
  {
    mutex::Hold hold(M);
    existing = All_Session.Find(session_id);
    // As in Store_Live: a web session ended meanwhile gets no record.
    live = existing == nullptr && web::session::Exists(session_id);
    if (live) Put_Live(session_id, created, dropped, freed);
  }
  Log_Dropped(dropped);
  if (log::Debug_On()) {
    if (existing != nullptr) {
      log::debug::Log("Create_Session", "session " +
                                            web::session::Tag(session_id) +
                                            " already created, loaded");
    } else if (!live) {
      log::debug::Log("Create_Session", "session " +
                                            web::session::Tag(session_id) +
                                            " ended meanwhile, not stored");
    }
  }
  return existing != nullptr ? existing : created;
}

// The web session key of the user's name, made once: every request looks
// it up.
const std::string& User_Key() {
  static const std::string key = "user";
  return key;
}

// Check_User_Authentification, handing back the record the request's
// session is a copy of; null when it has put the 401 challenge into
// response.
Record Settle_Session(const web::Request& request, web::Response& response) {
  const std::string& session_id = request.Session_Id();
  if (log::Debug_On()) {
    log::debug::Log(kCheck_Context,
                    "Request " + base::Cut_Field(request.URI()) +
                        " Session -> " + web::session::Tag(session_id));
    log::debug::Log(
        kCheck_Context,
        "   parameters " + base::Cut_Field(request.Parameters().URI_Format()));
  }

  if (!session_id.empty() &&
      !web::session::Get(session_id, User_Key()).empty()) {
    if (log::Debug_On()) {
      log::debug::Log(kCheck_Context,
                      "loading the session " + web::session::Tag(session_id));
    }
    return Load_Record(session_id);
  }
  // A racing first request of the same web session may have created the
  // record already; Create_Record then hands that one back, and "user"
  // names its user.
  if (!Config().Authenticate) {
    // A request without a live web session starts one here, and the
    // answer carries its cookie.
    const std::string public_id =
        session_id.empty() ? web::session::Create({request.Peer_Address(), ""})
                           : session_id;
    Record record = Create_Record(public_id, users::Public_User);
    web::session::Set(public_id, User_Key(), record->User.Name);
    if (public_id != session_id) response.Set_Session_Cookie(public_id);
    return record;
  }

  log::debug::Log(kCheck_Context, "checking security ..");
  log::debug::Log(kCheck_Context, "no user in session");
  // Read only here: a loaded session never looks at credentials again.
  const std::string user_name = request.Authorization_Name();
  if (user_name.empty()) {
    log::debug::Log(kCheck_Context, "no user in authentication");
    response = web::Response::Authenticate(kRealm, false);
    return nullptr;
  }
  log::debug::Log(kCheck_Context, "checking user");
  const users::User user = Find_User(user_name);
  if (user == users::Null_User) {
    log::info::Log(kCheck_Context,
                   "user " + base::Cut_Field(user_name) + " not found");
    response = web::Response::Authenticate(kRealm, false);
    return nullptr;
  }
  const web::digest::Verdict verdict =
      web::digest::Check(request, kRealm, user.Password);
  if (verdict == web::digest::Verdict::Passed) {
    log::info::Log(
        kProcess_Context,
        "user " + user.Name + " has logged in from " + request.Peer_Address());
    // The signed-in session gets an id of its own: the one the browser
    // brought may have been planted. The old id's record goes with it,
    // through Delete_Session; without one, a session starts here.
    const std::string signed_in_id =
        web::session::Renew(session_id, {request.Peer_Address(), user.Name});
    Record record = Create_Record(signed_in_id, user);
    web::session::Set(signed_in_id, User_Key(), record->User.Name);
    response.Set_Session_Cookie(signed_in_id);
    return record;
  }
  if (verdict == web::digest::Verdict::Stale) {
    log::debug::Log(kProcess_Context, "nonce is stale ..");
    response = web::Response::Authenticate(kRealm, true);
    return nullptr;
  }
  // The password was right: a client that sent its answer twice, or
  // someone who captured it, gets a fresh nonce. Not a wrong password, so
  // that no ban counts it against the user.
  if (verdict == web::digest::Verdict::Replayed) {
    log::info::Log(kProcess_Context, "nonce count replayed");
    response = web::Response::Authenticate(kRealm, true);
    return nullptr;
  }
  log::debug::Log(kProcess_Context, "password is wrong ..");
  log::info::Log(kProcess_Context, "user " + user.Name +
                                       " has given a wrong password from " +
                                       request.Peer_Address());
  response = web::Response::Authenticate(kRealm, false);
  return nullptr;
}

}  // namespace

bool Check_User_Authentification(const web::Request& request,
                                 session::Session_Type& session,
                                 web::Response& response) {
  const Record record = Settle_Session(request, response);
  if (record == nullptr) return true;
  session = *record;
  return false;
}

void Load_Session(const std::string& session_id,
                  session::Session_Type& session) {
  session = *Load_Record(session_id);
}

void Create_Session(const std::string& session_id, const users::User& user,
                    session::Session_Type& session) {
  session = *Create_Record(session_id, user);
}

void Save_Session(const std::string& session_id,
                  const session::Session_Type& session) {
  if (log::Debug_On()) {
    log::debug::Log("Save_Session", "session " + web::session::Tag(session_id));
  }
  if (!Store_Live(session_id,
                  std::make_shared<const session::Session_Type>(session)) &&
      log::Debug_On()) {
    log::debug::Log("Save_Session", "session " + web::session::Tag(session_id) +
                                        " ended meanwhile, not saved");
  }
}

void Delete_Session(const std::string& session_id) {
  try {
    if (log::Debug_On()) {
      log::debug::Log("Delete_Session",
                      "session " + web::session::Tag(session_id));
    }
    Record removed;
    {
      mutex::Hold hold(M);
      removed = All_Session.Remove(session_id);
    }
    if (log::Debug_On()) {
      log::debug::Log("Delete_Session",
                      "Session " + web::session::Tag(session_id) +
                          (removed != nullptr ? " deleted " : " NOT deleted "));
    }
  } catch (...) {
    log::error::Log(base::Error_Text(std::current_exception()));
  }
}

users::User Find_User(const std::string& user_login) {
  const users::UC& list = Config().Users;
  for (std::size_t i = 1; i <= list.Length(); ++i) {
    if (list.Item(i).Name == user_login) return list.Item(i);
  }
  return users::Null_User;
}

bool Is_Cross_Site(const web::Request& request) {
  if (Lower_Case(request.Header("Sec-Fetch-Site")) == "cross-site") {
    return true;
  }
  std::string source = request.Header("Origin");
  if (source.empty()) source = request.Header("Referer");
  if (source.empty()) return false;
  const std::string host = Host_Of_URL(source);
  return host.empty() || host != Host_Without_Port(request.Header("Host"));
}

std::string_view Split_At_Special_Character(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

web::Response ProcessRequest(const web::Request& request,
                             const std::string& translation) {
  return ProcessRequest(request, translation, Handlers());
}

web::Response ProcessRequest(const web::Request& request,
                             const std::string& translation,
                             const std::vector<Request_Handler>& chain) {
  // The request time is told only on debug lines.
  const auto start = log::Debug_On() ? std::chrono::steady_clock::now()
                                     : std::chrono::steady_clock::time_point();
  web::Response response;
  // The session's id when this request started it or signed in; every
  // answer then carries it to the browser, but a refusal, which ends it.
  std::string new_id;
  auto with_session = [&new_id](web::Response& answer) {
    if (new_id.empty()) return;
    if (answer.Status() == 403) {
      End_Refused_Session(new_id);
    } else {
      answer.Set_Session_Cookie(new_id);
    }
  };
  try {
    log::debug::Log("ProcessRequest",
                    "Start Processing the request in AWS Callback");
    // The handlers work on a copy of the stored record, which never
    // changes: the record itself tells afterwards whether they changed it.
    const Record loaded = Settle_Session(request, response);
    if (loaded == nullptr) return response;
    session::Session_Type session = *loaded;
    new_id = std::move(response.Session_Cookie());
    const std::string& session_id =
        new_id.empty() ? request.Session_Id() : new_id;
    web::url::URL url = web::url::URL::Parse(
        Split_At_Special_Character(request.URI()), true, false);
    url.Normalize();
    const std::string& path = url.Path();
    const std::string& file_name = url.File();
    const web::Parameter_List& parameters = request.Parameters();
    bool treated = false;
    const std::string translated_path = path.size() > translation.size()
                                            ? path.substr(translation.size())
                                            : std::string();
    if (log::Debug_On()) {
      log::debug::Log("Using Translation=>" + base::Cut_Field(translated_path) +
                      "<=");
    }
    // Browsers send the session cookie with a link or form of any site.
    if (selectionhandler::Changes_Or_Sends(file_name, parameters) &&
        Is_Cross_Site(request)) {
      log::info::Log(kProcess_Context,
                     "cross-site selection command refused from " +
                         request.Peer_Address());
      web::Response refusal = web::Response::Build(
          "text/plain", selectionhandler::kCross_Site_Refused, 403);
      with_session(refusal);
      return refusal;
    }

    // The mail bounds count per client address, which only the request
    // knows.
    const selectionhandler::Scoped_Mail_Client mail_client(
        request.Peer_Address());
    for (Request_Handler handler : chain) {
      try {
        treated = handler(translated_path, file_name, parameters, response,
                          session, treated);
      } catch (...) {
        // The record keeps what the handler changed before it raised.
        Save_Live_Session(session_id, session, *loaded);
        throw;
      }
      if (treated) {
        if (log::Debug_On()) {
          const auto elapsed = std::chrono::steady_clock::now() - start;
          log::debug::Log(
              "request time : " +
              Duration_Image(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(
                      elapsed)) +
              " s");
        }
        log::debug::Log("VEK.SERVER", "Request processed");
        Save_Live_Session(session_id, session, *loaded);
        with_session(response);
        return response;
      }
    }
    web::Response moved;
    if (Redirect_To_Directory(path, translation, file_name, parameters, session,
                              moved)) {
      with_session(moved);
      return moved;
    }
    web::Response raw = Raw_Element(translated_path, file_name);
    with_session(raw);
    return raw;
  } catch (...) {
    web::Response error_page = Error_Page(std::current_exception());
    with_session(error_page);
    return error_page;
  }
}

}  // namespace vek::server
