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

#include "catalog/log.h"
#include "catalog/thumbnail.h"
#include "server/mutex.h"
#include "server/page.h"
#include "templates/templates.h"
#include "web/digest.h"
#include "web/embedded.h"
#include "web/mime.h"
#include "web/session.h"
#include "web/url.h"

namespace vek::server {

// The session records by web session id, guarded by M. The map holds its
// own copies; requests copy records in and out and never keep a reference.
mutex::SC M;
std::map<std::string, session::Session_Type> All_Session;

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

constexpr char kUser_Key[] = "user";
constexpr char kCheck_Context[] = "VEK.Check_User_Authentification";
constexpr char kProcess_Context[] = "VEK.ProcessRequest";

// " 0.031250000": a blank (or "-"), whole seconds, nine decimals.
std::string Duration_Image(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  bool negative = ns < 0;
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(ns)
                                     : static_cast<std::uint64_t>(ns);
  char text[48];
  std::snprintf(text, sizeof(text), "%c%" PRIu64 ".%09" PRIu64,
                negative ? '-' : ' ', magnitude / 1'000'000'000u,
                magnitude % 1'000'000'000u);
  return text;
}

web::Response Error_Page(const std::exception_ptr& error) {
  log::error::Log(base::Error_Text(error));
  base::Report report = base::Describe(error);
  return web::Response::Build(
      "text/html",
      "<H1>ERROR Report : " + templates::Html_Escape(report.message) +
          "</H1><BR/><HR/>" + templates::Html_Escape(report.information) +
          templates::Html_Escape(report.stack),
      500);
}

bool Has_Hidden_Element(const std::string& Path) {
  std::size_t start = 0;
  while (start < Path.size()) {
    std::size_t end = Path.find('/', start);
    if (end == std::string::npos) end = Path.size();
    if (end > start && Path[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

web::Response Raw_Element(const std::string& TranslatedPath,
                          const std::string& Filename) {
  log::debug::Log("VEK.SERVER", "Delivering Raw Elements");
  const std::string content_type =
      web::mime::Content_Type(Filename, "application/octet-stream");
  // The root point is usually the program's own directory: only web
  // resources come from the disk. The built-in files stay public.
  if (!page::Is_Web_Resource_Name(Filename) ||
      Has_Hidden_Element(TranslatedPath)) {
    if (web::embedded::Exists(Filename)) {
      return web::Response::File(content_type, Filename);
    }
    log::debug::Log("VEK.SERVER", "Not a web resource, refused");
    return web::Response::Build("text/html", "<H1>404 Not Found</H1>", 404);
  }
  const std::string dir = page::Recurse_Find_Template_File(
      Config().RootPoint, TranslatedPath, Filename);
  const std::string name = dir + Filename;
  return web::Response::File(
      web::mime::Content_Type(name, "application/octet-stream"), name);
}

// Save_Session for the dispatcher. A web session dropped while its request
// ran (expired, or pushed out of the bounded store) has had its record
// deleted already, and storing it again would leave a record that nothing
// ever removes. The store lets an id go before it calls the deletion
// callback, which takes M: asked under M, the answer holds.
void Save_Live_Session(const std::string& SID,
                       const session::Session_Type& Session) {
  log::debug::Log("Save_Session", "session " + web::session::Tag(SID));
  bool saved = false;
  {
    mutex::Hold hold(M);
    if (web::session::Exists(SID)) {
      All_Session.insert_or_assign(SID, Session);
      saved = true;
    }
  }
  if (!saved) {
    log::debug::Log("Save_Session", "session " + web::session::Tag(SID) +
                                        " ended meanwhile, not saved");
  }
}

}  // namespace

void Init(const compositecatalog::CatEntry_Array_Access& Catalogs,
          const config::Server_Config_Info& VekConfig) {
  log::debug::Log("VEK.Catalog.Init", "  ... Version 0.6.21");
  C_State() = compositecatalog::Init(C_State(), Catalogs);
  Config_State() = VekConfig;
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
  log::debug::Log("Registering session lifecycle done ..");
}

void Close() {
  log::debug::Log("VEK.Catalog.Close", "Closing ressources");
  web::net_log::Stop();
  C_State()->Close();
  log::debug::Log("VEK.Catalog.Close", "Closing thumbnails ressources");
  thumbnail::Close();
}

void Event(web::net_log::Event_Type Action) {
  log::debug::Log("EVENT SOCKET", web::net_log::Image(Action));
}

void Error(const std::string& Message) {
  log::debug::Log("ERROR SOCKET", Message);
}

const config::Server_Config_Info& Config() { return Config_State(); }

const compositecatalog::Catalog_Access& C() { return C_State(); }

bool Check_User_Authentification(const web::Request& Request,
                                 session::Session_Type& Session,
                                 web::Response& Response) {
  const std::string& SID = Request.Session_Id();
  const std::string user_name = Request.Authorization_Name();
  log::debug::Log(kCheck_Context, "Request " + Request.URI() + " Session -> " +
                                      web::session::Tag(SID));
  log::debug::Log(kCheck_Context,
                  "   parameters " + Request.Parameters().URI_Format());

  if (!web::session::Get(SID, kUser_Key).empty()) {
    log::debug::Log(kCheck_Context,
                    "loading the session " + web::session::Tag(SID));
    Load_Session(SID, Session);
    return false;
  }
  // A racing first request of the same web session may have created the
  // record already; Create_Session then hands that one back, and "user"
  // names its user.
  if (!Config().Authenticate) {
    Create_Session(SID, users::Public_User, Session);
    web::session::Set(SID, kUser_Key, Session.User.Name);
    return false;
  }

  log::debug::Log(kCheck_Context, "checking security ..");
  log::debug::Log(kCheck_Context, "no user in session");
  if (user_name.empty()) {
    log::debug::Log(kCheck_Context, "no user in authentication");
    Response = web::Response::Authenticate(kRealm, false);
    return true;
  }
  log::debug::Log(kCheck_Context, "checking user");
  const users::User U = Find_User(user_name);
  if (U == users::Null_User) {
    log::info::Log(kCheck_Context, "user " + user_name + " not found");
    Response = web::Response::Authenticate(kRealm, false);
    return true;
  }
  if (web::digest::Check(Request, U.Password)) {
    log::info::Log(kProcess_Context, "user " + U.Name + " has logged in from " +
                                         Request.Peer_Address());
    Create_Session(SID, U, Session);
    web::session::Set(SID, kUser_Key, Session.User.Name);
    return false;
  }
  log::debug::Log(kProcess_Context, "password is wrong ..");
  log::info::Log(kProcess_Context, "user " + U.Name +
                                       " has given a wrong password from " +
                                       Request.Peer_Address());
  Response = web::Response::Authenticate(kRealm, false);
  return true;
}

void Load_Session(const std::string& SID, session::Session_Type& Session) {
  log::debug::Log("load_session", "session " + web::session::Tag(SID));
  mutex::Hold hold(M);
  auto it = All_Session.find(SID);
  if (it == All_Session.end()) throw base::Constraint_Error("key not in map");
  Session = it->second;
}

void Create_Session(const std::string& SID, const users::User& U,
                    session::Session_Type& Session) {
  log::debug::Log("Create_Session", "session " + web::session::Tag(SID));
  session::Session_Type created = session::Null_Session;
  created.User = U;
  bool inserted = false;
  {
    mutex::Hold hold(M);
    auto [it, is_new] = All_Session.try_emplace(SID, created);
    inserted = is_new;
    Session = is_new ? std::move(created) : it->second;
  }
  if (!inserted) {
    log::debug::Log("Create_Session", "session " + web::session::Tag(SID) +
                                          " already created, loaded");
  }
}

void Save_Session(const std::string& SID,
                  const session::Session_Type& Session) {
  log::debug::Log("Save_Session", "session " + web::session::Tag(SID));
  mutex::Hold hold(M);
  All_Session.insert_or_assign(SID, Session);
}

void Delete_Session(const std::string& SID) {
  try {
    log::debug::Log("Delete_Session", "session " + web::session::Tag(SID));
    bool deleted = false;
    {
      mutex::Hold hold(M);
      deleted = All_Session.erase(SID) > 0;
    }
    log::debug::Log("Delete_Session",
                    "Session " + web::session::Tag(SID) +
                        (deleted ? " deleted " : " NOT deleted "));
  } catch (...) {
    log::error::Log(base::Error_Text(std::current_exception()));
  }
}

users::User Find_User(const std::string& User_Login) {
  const users::UC& list = Config().Users;
  for (std::size_t i = 1; i <= list.Length(); ++i) {
    if (list.Item(i).Name == User_Login) return list.Item(i);
  }
  return users::Null_User;
}

std::string Split_At_Special_Character(const std::string& S) {
  return S.substr(0, S.find('\0'));
}

web::Response ProcessRequest(const web::Request& Request,
                             const std::string& Translation) {
  return ProcessRequest(Request, Translation, Handlers());
}

web::Response ProcessRequest(const web::Request& Request,
                             const std::string& Translation,
                             const std::vector<Request_Handler>& Chain) {
  const auto start = std::chrono::steady_clock::now();
  web::Response response;
  session::Session_Type session = session::Null_Session;
  try {
    log::debug::Log("ProcessRequest",
                    "Start Processing the request in AWS Callback");
    if (Check_User_Authentification(Request, session, response)) {
      return response;
    }
    web::url::URL url = web::url::URL::Parse(
        Split_At_Special_Character(Request.URI()), true, false);
    url.Normalize();
    const std::string& Path = url.Path();
    const std::string& Filename = url.File();
    const web::Parameter_List& parameters = Request.Parameters();
    const std::string& SID = Request.Session_Id();
    bool treated = false;
    const std::string TranslatedPath = Path.size() > Translation.size()
                                           ? Path.substr(Translation.size())
                                           : std::string();
    log::debug::Log("Using Translation=>" + TranslatedPath + "<=");

    for (Request_Handler handler : Chain) {
      try {
        treated = handler(TranslatedPath, Filename, parameters, response,
                          session, treated);
      } catch (...) {
        // The record keeps what the handler changed before it raised.
        Save_Live_Session(SID, session);
        throw;
      }
      if (treated) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        log::debug::Log(
            "request time : " +
            Duration_Image(
                std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) +
            " s");
        log::debug::Log("VEK.SERVER", "Request processed");
        Save_Live_Session(SID, session);
        return response;
      }
    }
    return Raw_Element(TranslatedPath, Filename);
  } catch (...) {
    return Error_Page(std::current_exception());
  }
}

}  // namespace vek::server
