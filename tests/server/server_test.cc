#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "front_end_test_support.h"
#include "server/page.h"
#include "server/res.h"
#include "web/digest.h"
#include "web/embedded.h"
#include "web/mime.h"
#include "web/net_log.h"
#include "web/server.h"
#include "web/session.h"

namespace {

using front_end_test::Log_Capture;
using front_end_test::Temp_Dir;
using front_end_test::Write_File;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace server = vek::server;
using server::Request_Handler;
using server::session::Session_Type;

BASE_DECLARE_EXCEPTION(Test_Failure, "VEK.SERVER_TEST.TEST_FAILURE");
BASE_DECLARE_NOT_FOUND_EXCEPTION(Test_Not_Found, "VEK.SERVER_TEST.NOT_FOUND");

// What the echo handler was last handed, for the prefix cases.
struct Seen {
  std::mutex mutex;
  std::string path;
  std::string filename;
};
Seen& Last_Seen() {
  static Seen seen;
  return seen;
}

// Takes every request; answers the directory part, the file name, the
// session's user and its selection names.
bool Echo_Handler(const std::string& Path, const std::string& Filename,
                  const web::Parameter_List&, web::Response& Response,
                  Session_Type& Session, bool) {
  {
    std::lock_guard lock(Last_Seen().mutex);
    Last_Seen().path = Path;
    Last_Seen().filename = Filename;
  }
  std::string selections;
  for (const auto& [name, ignored] : Session.Sel.TheMap) {
    selections += name + ";";
  }
  Response = web::Response::Build(
      "text/plain", "path=" + Path + " file=" + Filename +
                        " user=" + Session.User.Name + " sel=" + selections);
  return true;
}

// Takes only "boom": changes the session, then raises with a message that
// carries markup.
bool Raising_Handler(const std::string&, const std::string& Filename,
                     const web::Parameter_List&, web::Response&,
                     Session_Type& Session, bool) {
  if (Filename != "boom") return false;
  Session.Sel.Set_Selection("kept", {});
  throw Test_Failure("<script>alert('x')</script> & more");
}

// Takes only "missing": raises as a request for a missing picture does.
bool Missing_Handler(const std::string&, const std::string& Filename,
                     const web::Parameter_List&, web::Response&, Session_Type&,
                     bool) {
  if (Filename != "missing") return false;
  throw Test_Not_Found("vek-server-test:1");
}

// Takes "bad": raises as a picture the codec cannot read does; and any
// "*.locked" name: raises as a picture that cannot be opened does, its
// message naming it; and "changing": as a picture that keeps changing.
bool Picture_Failure_Handler(const std::string&, const std::string& Filename,
                             const web::Parameter_List&, web::Response&,
                             Session_Type&, bool) {
  using Cause = base::Exception::Cause;
  if (Filename == "bad") {
    throw base::Exception("TARSEL.JPEG_EXCEPTION", "tarsel:195",
                          Cause::kBad_Data);
  }
  if (Filename == "changing") {
    throw base::Exception("VEK.CATALOG.PICTURE_CHANGING", "vek-test: changing",
                          Cause::kBusy);
  }
  if (!Filename.ends_with(".locked")) return false;
  throw base::Exception(
      "VEK.FILECATALOG.FILE_ERROR",
      "vek-filecatalog: cannot open /" + Filename + ": Permission denied",
      "file /srv/" + Filename, Cause::kUnreadable);
}

// Takes only "*.echo" names, so everything else is a raw element.
bool Echo_Suffix_Handler(const std::string& Path, const std::string& Filename,
                         const web::Parameter_List& Parameters,
                         web::Response& Response, Session_Type& Session,
                         bool Treated) {
  if (Filename.size() < 5 ||
      Filename.compare(Filename.size() - 5, 5, ".echo") != 0) {
    return false;
  }
  return Echo_Handler(Path, Filename, Parameters, Response, Session, Treated);
}

// The web session whose record Interleaving_Handler changes.
std::string& Interleaved_Session() {
  static std::string id;
  return id;
}

// Takes only "read": only reads its record, while another request of the
// same web session stores a new selection in it.
bool Interleaving_Handler(const std::string&, const std::string& Filename,
                          const web::Parameter_List&, web::Response& Response,
                          Session_Type& Session, bool) {
  if (Filename != "read") return false;
  Session_Type other;
  server::Load_Session(Interleaved_Session(), other);
  other.Sel.Set_Selection("added meanwhile", {});
  server::Save_Session(Interleaved_Session(), other);
  Response = web::Response::Build(
      "text/plain", std::to_string(Session.Sel.TheMap.size()) + " selections");
  return true;
}

// Takes only "evict": its web session is pushed out of the bounded store
// while the request runs, as a flood of new sessions would.
bool Evicting_Handler(const std::string&, const std::string& Filename,
                      const web::Parameter_List&, web::Response& Response,
                      Session_Type& Session, bool) {
  if (Filename != "evict") return false;
  web::session::Store& store = web::session::Default_Store();
  store.Set_Max_Sessions(1);
  store.Create();  // drops every older session, this request's among them
  store.Set_Max_Sessions(web::session::kDefault_Max_Sessions);
  Session.Sel.Set_Selection("late", {});
  Response = web::Response::Build("text/plain", "evicted");
  return true;
}

// Takes only "refused", and refuses it as the rights check does.
bool Refusing_Handler(const std::string&, const std::string& Filename,
                      const web::Parameter_List&, web::Response& Response,
                      Session_Type&, bool) {
  if (Filename != "refused") return false;
  Response = web::Response::Build("text/html", "forbidden access", 403);
  return true;
}

struct Options {
  bool authenticate = false;
  bool debug = false;  // the configuration's debug switch
  std::vector<vek::users::User> users;
  std::vector<Request_Handler> chain = {&Refusing_Handler, &Raising_Handler,
                                        &Echo_Suffix_Handler};
};

std::string Cookie_Of(const httplib::Result& result) {
  std::string set_cookie = result->get_header_value("Set-Cookie");
  std::smatch match;
  if (!std::regex_search(set_cookie, match, std::regex("AWS=([0-9a-f]{32})"))) {
    return std::string();
  }
  return match[1];
}

// The front end over an empty catalogue, behind a web server that calls
// the dispatcher.
class FrontEndTest : public front_end_test::Front_End_Fixture {
 protected:
  vek::config::Server_Config_Info Make_Config(const Options& options) const {
    vek::config::Server_Config_Info config = Base_Config();
    config.Port = 0;
    config.Authenticate = options.authenticate;
    config.Debug_Log_Output = options.debug;
    for (const vek::users::User& user : options.users) {
      config.Users.Append(user);
    }
    return config;
  }

  void Start(const Options& options = Options()) {
    Init_Front_End(Make_Config(options));
    Serve("Front_End_Test",
          [this, chain = options.chain](const web::Request& request) {
            return server::ProcessRequest(request, Prefix(), chain);
          });
  }

  void Set_Prefix(std::string prefix) {
    std::lock_guard lock(prefix_mutex_);
    prefix_ = std::move(prefix);
  }
  std::string Prefix() {
    std::lock_guard lock(prefix_mutex_);
    return prefix_;
  }

  // Requests target and checks that the echo handler was handed path and
  // file.
  void Expect_Handed(const std::string& target, const std::string& path,
                     const std::string& file) {
    httplib::Result result = Get(target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    std::lock_guard lock(Last_Seen().mutex);
    EXPECT_EQ(Last_Seen().path, path);
    EXPECT_EQ(Last_Seen().filename, file);
  }

  httplib::Result Get(const std::string& path, const std::string& cookie = "",
                      httplib::Headers headers = {}) {
    if (!cookie.empty()) headers.emplace("Cookie", "AWS=" + cookie);
    return Client().Get(path.c_str(), headers);
  }

  std::mutex prefix_mutex_;
  std::string prefix_;
};

TEST_F(FrontEndTest, RawBuiltInFilesWithTheirContentTypes) {
  Start();
  for (const char* name :
       {"image.css", "RR.png", "Logopelmor.png", "Makefile", "index.tpl"}) {
    for (std::string dir : {"/", "/some/where/"}) {
      SCOPED_TRACE(dir + name);
      httplib::Result result = Get(dir + name);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->get_header_value("Content-Type"),
                web::mime::Content_Type(name, "application/octet-stream"));
      EXPECT_EQ(result->body, web::embedded::Content(name));
    }
  }
  EXPECT_EQ(web::mime::Content_Type("image.css"), "text/css");
  EXPECT_EQ(web::mime::Content_Type("RR.png"), "image/png");
}

TEST_F(FrontEndTest, OverrideUnderTheRootPointWinsFromTheNextRequest) {
  Start();
  const std::string built_in = web::embedded::Content("image.css");
  EXPECT_EQ(Get("/2007/summer/image.css")->body, built_in);

  Write_File(Root() / "image.css", "root css");
  EXPECT_EQ(Get("/2007/summer/image.css")->body, "root css");
  Write_File(Root() / "2007" / "image.css", "2007 css");
  httplib::Result result = Get("/2007/summer/image.css");
  EXPECT_EQ(result->body, "2007 css");
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/css");
  EXPECT_EQ(Get("/2008/image.css")->body, "root css");

  std::filesystem::remove(Root() / "image.css");
  std::filesystem::remove(Root() / "2007" / "image.css");
  EXPECT_EQ(Get("/2007/summer/image.css")->body, built_in);
}

// The chain of the programs: pages and listings come from the handlers,
// everything else is a raw element.
TEST_F(FrontEndTest, ProgramChainAnswersPagesListingsAndRawFiles) {
  Options options;
  options.chain = server::Handlers();
  Start(options);
  httplib::Result page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_THAT(page->body, HasSubstr("Digital Pictures"));
  httplib::Result listing = Get("/API/");
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->body, "DIRS:\rIMGS:");
  httplib::Result css = Get("/2007/image.css");
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, web::embedded::Content("image.css"));
}

TEST_F(FrontEndTest, RawFilesOnDiskOnlyAndMissingOnes) {
  Start();
  Write_File(Root() / "docs" / "notes.html", "<p>notes</p>");
  httplib::Result result = Get("/docs/notes.html");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "<p>notes</p>");
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(Get("/docs/missing.html")->status, 404);
  EXPECT_EQ(Get("/docs/")->status, 404);  // no handler, no file name
}

// The root point is usually the program's own directory, beside the
// thumbnail databases, the logs, the configuration and the programs.
TEST_F(FrontEndTest, SystemFilesAreNeverAnswered) {
  Options options;
  options.chain = server::Handlers();
  Start(options);
  const std::string system_files[] = {
      "thumbnails_ 20000.db", "Directories_date.db", "pelmor.service.log",
      "Pelmor-access.log",    "pelmor.xml",          "Pelmor.XML",
      "pelmor_server",        "hotplug_pelmor.exe",  ".htpasswd",
      ".hidden.css",          "notes.tpl.bak"};
  for (const std::string& name : system_files) {
    Write_File(Root() / name, "SECRET " + name);
    Write_File(Root() / "a" / name, "SECRET " + name);
  }
  Write_File(Root() / ".git" / "style.css", "SECRET hidden directory");
  std::filesystem::permissions(Root() / "pelmor_server",
                               std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const auto encoded = [](std::string name) {
    for (std::size_t at = name.find(' '); at != std::string::npos;
         at = name.find(' ', at)) {
      name.replace(at, 1, "%20");
    }
    return name;
  };
  for (const std::string& name : system_files) {
    for (const std::string& target :
         {"/a/" + encoded(name), "/b/" + encoded(name), "/" + encoded(name),
          "/?template=" + encoded(name), "/a/?template=" + encoded(name)}) {
      SCOPED_TRACE(target);
      httplib::Result result = Get(target);
      ASSERT_TRUE(result);
      EXPECT_NE(result->status, 200);
      EXPECT_THAT(result->body, Not(HasSubstr("SECRET")));
    }
  }
  httplib::Result hidden = Get("/.git/style.css");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->status, 404);

  // Web resources and their overrides still load, from disk and built in.
  Write_File(Root() / "a" / "image.css", "a css");
  Write_File(Root() / "a" / "BB.png", "a png");
  Write_File(Root() / "a" / "index.tpl", "a page");
  // The catalogue has no directory /a/: its page is a miss.
  struct Case {
    const char* target;
    std::string body;
    int status;
  } loading[] = {
      {"/a/image.css", "a css", 200},
      {"/a/b/BB.png", "a png", 200},
      {"/a/", "a page", 404},
      {"/a/?template=index.tpl", "a page", 404},
      {"/BB.png", web::embedded::Content("BB.png"), 200},
      {"/a/Makefile", web::embedded::Content("Makefile"), 200},
      {"/a/index.tpl", web::embedded::Content("index.tpl"), 200},
  };
  for (const Case& c : loading) {
    SCOPED_TRACE(c.target);
    httplib::Result result = Get(c.target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
  }
}

TEST(WebResourceNameTest, OnlyWebResourcesAndTemplates) {
  struct Case {
    const char* name;
    bool resource;
    bool is_template;
  } cases[] = {
      {"image.css", true, false},
      {"BB.PNG", true, false},
      {"notes.html", true, false},
      {"app.js", true, false},
      {"font.woff2", true, false},
      {"index.tpl", false, true},
      {"pelmor.xml", false, false},
      {"thumbnails_ 20000.db", false, false},
      {"pelmor.service.log", false, false},
      {"pelmor_server", false, false},
      {"Makefile", false, false},
      {".hidden.css", false, false},
      {".x.tpl", false, false},
      {".tpl", false, false},
      {"index.TPL", false, false},
      {"index.tpl.db", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vek::server::page::Is_Web_Resource_Name(c.name), c.resource);
    EXPECT_EQ(vek::server::page::Is_Template_Name(c.name), c.is_template);
  }
  // Every web resource has its own content type.
  for (const char* extension :
       {"css", "js", "htm", "html", "txt", "png", "gif", "jpg", "jpeg", "jpe",
        "svg", "ico", "webp", "woff", "woff2", "ttf", "otf"}) {
    SCOPED_TRACE(extension);
    const std::string name = std::string("a.") + extension;
    EXPECT_TRUE(vek::server::page::Is_Web_Resource_Name(name));
    EXPECT_NE(web::mime::Content_Type(name, "none"), "none");
  }
}

TEST_F(FrontEndTest, PrefixIsCutByItsLength) {
  Options options;
  options.chain = {&Echo_Handler};
  Start(options);
  struct Case {
    const char* prefix;
    const char* request;
    const char* path;
    const char* file;
  } cases[] = {
      {"", "/2007/", "/2007/", ""},
      {"", "/2007/IMG_1.JPG", "/2007/", "IMG_1.JPG"},
      {"/photos", "/photos/2007/", "/2007/", ""},
      {"/photos", "/photoX/2007/", "/2007/", ""},
      {"/photos", "/photos", "", "photos"},
      {"/photos", "/photos/", "/", ""},
      {"/photos", "/photos/x.jpg", "/", "x.jpg"},
      {"/photos", "/photos/a/./b/../c/d.jpg", "/a/c/", "d.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prefix << " " << c.request);
    Set_Prefix(c.prefix);
    ASSERT_NO_FATAL_FAILURE(Expect_Handed(c.request, c.path, c.file));
  }
}

TEST_F(FrontEndTest, EncodedNulCutsTheUrl) {
  Options options;
  options.chain = {&Echo_Handler};
  Start(options);
  struct Case {
    const char* request;
    const char* path;
    const char* file;
  } cases[] = {
      {"/2007/IMG_1.JPG%00.txt", "/2007/", "IMG_1.JPG"},
      {"/a/b%00/c/d.jpg", "/a/", "b"},
      {"/a/%00/../../etc/passwd", "/a/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_NO_FATAL_FAILURE(Expect_Handed(c.request, c.path, c.file));
  }
  // A raw file: the text after the NUL plays no part.
  Options raw;
  raw.chain = {};
  Stop_Front_End();
  Start(raw);
  httplib::Result result = Get("/image.css%00.jpg");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, web::embedded::Content("image.css"));
}

TEST_F(FrontEndTest, PathAboveTheRootIsRefused) {
  Write_File(dir_.Path() / "secret.txt", "secret");
  Start();
  for (const char* path :
       {"/../secret.txt", "/a/../../secret.txt", "/%2e%2e/secret.txt",
        "/a/%2E%2E/%2e%2e/secret.txt"}) {
    SCOPED_TRACE(path);
    httplib::Result result = Get(path);
    ASSERT_TRUE(result);
    EXPECT_NE(result->status, 200);
    EXPECT_THAT(result->body, Not(HasSubstr("secret")));
  }
  // Handed such a path directly, the dispatcher refuses it too.
  web::Request::Fields fields;
  fields.method = "GET";
  fields.uri = "/a/../../secret.txt";
  fields.session_id = web::session::Default_Store().Create();
  Log_Capture log;
  web::Response response =
      server::ProcessRequest(web::Request(std::move(fields)), "");
  EXPECT_EQ(response.Status(), 400);
  EXPECT_THAT(log.Text(), HasSubstr("WEB.URL.URL_ERROR"));
  EXPECT_FALSE(response.Is_Stream());
}

TEST_F(FrontEndTest, ErrorPageIsEscapedAndTheSessionIsStillSaved) {
  Options options;
  options.debug = true;  // the page tells the exception too
  Start(options);
  Log_Capture log;
  httplib::Result result = Get("/2007/boom");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
  EXPECT_THAT(result->body,
              StartsWith("<H1>ERROR Report : &lt;script&gt;alert(&#39;x&#39;)"
                         "&lt;/script&gt; &amp; more</H1><BR/><HR/>"));
  EXPECT_THAT(result->body, HasSubstr("VEK.SERVER_TEST.TEST_FAILURE"));
  EXPECT_THAT(result->body, Not(HasSubstr("<script>")));
  EXPECT_THAT(result->body, Not(HasSubstr("'")));
  EXPECT_THAT(log.Text(), HasSubstr("ERROR - <script>alert('x')</script> & "
                                    "more"));

  const std::string cookie = Cookie_Of(result);
  ASSERT_FALSE(cookie.empty());
  Session_Type stored;
  server::Load_Session(cookie, stored);
  EXPECT_TRUE(stored.Sel.Is_Selection_Exist("kept"));
  EXPECT_EQ(stored.User, vek::users::Public_User);

  httplib::Result next = Get("/2007/x.echo", cookie);
  EXPECT_EQ(next->body, "path=/2007/ file=x.echo user=PUBLIC sel=kept;");
}

// The configuration's debug switch alone decides what the page and the log
// tell; the debug lines' switch plays no part. Off: the page tells the
// message only, nothing of the exception, of where the program is loaded
// nor of its sources, and no stack is resolved to names; a fault of the
// program keeps its stack in the log (raw addresses, each as the file and
// the offset there) and an error the request caused is one line. On: the
// page and the log show the whole stack, resolved. The status tells whose
// the error is.
TEST_F(FrontEndTest, ErrorPageShowsTheStackOnlyWithDebug) {
  const std::string missing_message = "vek-server-test:1";
  const std::string fault_message =
      "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more";
  struct Case {
    const char* target;
    bool debug;        // the configuration's switch
    bool debug_lines;  // vek::log::Debug_Log
    const char* raised_in;
    int status;
    bool log_has_stack;
  } cases[] = {
      {"/missing", false, false, "Missing_Handler", 404, false},
      {"/boom", false, false, "Raising_Handler", 500, true},
      {"/missing", false, true, "Missing_Handler", 404, false},
      {"/boom", false, true, "Raising_Handler", 500, true},
      {"/missing", true, false, "Missing_Handler", 404, true},
      {"/boom", true, false, "Raising_Handler", 500, true},
      {"/missing", true, true, "Missing_Handler", 404, true},
      {"/boom", true, true, "Raising_Handler", 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << (c.debug ? " debug" : "")
                                    << (c.debug_lines ? " debug lines" : ""));
    Stop_Front_End();
    Options options;
    options.chain = {&Raising_Handler, &Missing_Handler};
    options.debug = c.debug;
    Start(options);
    EXPECT_EQ(base::Stack_Names_On(), c.debug);
    vek::log::Debug_Log = c.debug_lines;
    Log_Capture log;
    httplib::Result result = Get(c.target);
    // Taken before debug lines are on again: the server may still be
    // logging the connection's end.
    const std::string written = log.Text();
    vek::log::Debug_Log = true;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    const bool missing = std::string(c.target) == "/missing";
    const std::string heading =
        "<H1>ERROR Report : " + (missing ? missing_message : fault_message) +
        "</H1><BR/><HR/>";
    if (c.debug) {
      EXPECT_THAT(
          result->body,
          StartsWith(heading + "Exception name: VEK.SERVER_TEST." +
                     (missing ? "NOT_FOUND" : "TEST_FAILURE") + "\nMessage: "));
      EXPECT_THAT(result->body,
                  HasSubstr("\nCall stack traceback locations:\n0x"));
      EXPECT_THAT(result->body, ContainsRegex("\n0x[0-9a-f]+ in [^\n]*" +
                                              std::string(c.raised_in)));
      EXPECT_THAT(written, HasSubstr("Call stack traceback locations:\n0x"));
      EXPECT_THAT(written, HasSubstr(c.raised_in));
    } else {
      EXPECT_EQ(result->body, heading);
      EXPECT_THAT(written, Not(HasSubstr(c.raised_in)));
      if (c.log_has_stack) {
        EXPECT_THAT(written, ContainsRegex("Call stack traceback locations:\n"
                                           "server_test\\+0x[0-9a-f]+ "));
      } else {
        std::vector<std::string> errors;
        for (const std::string& line : test_support::Untimed_Lines(written)) {
          if (line.rfind("ERROR - ", 0) == 0) errors.push_back(line);
        }
        EXPECT_THAT(
            errors,
            testing::ElementsAre(
                "ERROR - VEK.SERVER_TEST.NOT_FOUND: vek-server-test:1"));
      }
    }
  }
}

// Errors that any client can cause again at will are logged as the first of
// their kind in a minute, then counted, and the count is written when the
// front end stops; a fault of the server is logged every time.
TEST_F(FrontEndTest, ErrorsAClientCausesAtWillAreCounted) {
  Options options;
  options.chain = {&Raising_Handler, &Missing_Handler};
  Start(options);
  Log_Capture log;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Get("/missing")->status, 404);
    ASSERT_EQ(Get("/boom")->status, 500);
  }
  Stop_Front_End();
  std::size_t missing_lines = 0;
  std::size_t fault_lines = 0;
  std::vector<std::string> counts;
  for (const std::string& line : test_support::Untimed_Lines(log.Text())) {
    if (line == "ERROR - VEK.SERVER_TEST.NOT_FOUND: vek-server-test:1") {
      ++missing_lines;
    }
    if (line.rfind("ERROR - &lt;script&gt;", 0) == 0 ||
        line.rfind("ERROR - <script>", 0) == 0) {
      ++fault_lines;
    }
    if (line.find("more in the last minute") != std::string::npos) {
      counts.push_back(line);
    }
  }
  EXPECT_EQ(missing_lines, 1u);
  EXPECT_EQ(fault_lines, 50u);
  EXPECT_THAT(counts, testing::ElementsAre(
                          "ERROR - VEK.SERVER_TEST.NOT_FOUND: "
                          "vek-server-test:1 - 49 more in the last minute"));
}

// A picture that cannot be read is a cause of its own: written in full the
// first time in a minute for each picture, naming it and the system's
// reason, even after a flood of pictures the codec cannot read; a picture
// that keeps changing is answered 503 with Retry-After.
TEST_F(FrontEndTest, UnreadablePicturesAreToldPerPicture) {
  Options options;
  options.chain = {&Picture_Failure_Handler};
  Start(options);
  Log_Capture log;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Get("/bad")->status, 500);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Get("/a.locked")->status, 500);
    ASSERT_EQ(Get("/b.locked")->status, 500);
  }
  httplib::Result changing = Get("/changing");
  ASSERT_TRUE(changing);
  EXPECT_EQ(changing->status, 503);
  EXPECT_EQ(changing->get_header_value("Retry-After"), "1");
  Stop_Front_End();
  for (const char* name : {"a.locked", "b.locked"}) {
    SCOPED_TRACE(name);
    std::size_t full = 0;
    for (const std::string& line : test_support::Untimed_Lines(log.Text())) {
      if (line.starts_with("ERROR - vek-filecatalog: cannot open /" +
                           std::string(name) + ": Permission denied")) {
        ++full;
      }
    }
    EXPECT_EQ(full, 1u) << log.Text();
  }
}

// A request's texts are cut in every log line, so that a request of 60 KB
// adds about a kilobyte a line to the log.
TEST_F(FrontEndTest, RequestTextsAreCutInTheLog) {
  Start();
  const std::string query = "q=" + std::string(60 * 1024, 'q');
  const std::string path = "/" + std::string(3000, 'p') + "/";
  Log_Capture log;
  ASSERT_EQ(Get(path + "x.echo?" + query)->status, 200);
  std::size_t cut_lines = 0;
  for (const std::string& line : test_support::Untimed_Lines(log.Text())) {
    EXPECT_LT(line.size(), 1200u) << line.substr(0, 100);
    if (line.find("qqqq") != std::string::npos ||
        line.find("pppp") != std::string::npos) {
      EXPECT_THAT(line, ContainsRegex("\\[\\.\\.\\. [0-9]+ bytes\\]"));
      ++cut_lines;
    }
  }
  EXPECT_GE(cut_lines, 3u);  // the request, its parameters, its path
}

TEST_F(FrontEndTest, TimingLineOnlyForHandledRequests) {
  Start();
  Log_Capture log;
  ASSERT_EQ(Get("/x.echo")->status, 200);
  std::string handled = log.Text();
  EXPECT_THAT(handled,
              HasSubstr("[ProcessRequest] Start Processing the request in AWS "
                        "Callback\n"));
  EXPECT_THAT(handled, HasSubstr("DEBUG - Using Translation=>/<=\n"));
  EXPECT_THAT(handled,
              ContainsRegex("DEBUG - request time :  [0-9]+\\.[0-9]{9} s\n"));
  EXPECT_THAT(handled, HasSubstr("DEBUG - [VEK.SERVER] Request processed\n"));
  EXPECT_THAT(handled, HasSubstr("DEBUG - [Save_Session] session "));

  Log_Capture raw_log;
  ASSERT_EQ(Get("/image.css")->status, 200);
  std::string raw = raw_log.Text();
  EXPECT_THAT(raw, HasSubstr("[VEK.SERVER] Delivering Raw Elements"));
  EXPECT_THAT(raw, Not(HasSubstr("request time")));
  EXPECT_THAT(raw, Not(HasSubstr("Save_Session")));
}

TEST_F(FrontEndTest, PublicSessionIsCreatedOnceThenLoaded) {
  Start();
  Log_Capture log;
  httplib::Result first = Get("/a.echo");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "path=/ file=a.echo user=PUBLIC sel=");
  const std::string cookie = Cookie_Of(first);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(web::session::Get(cookie, "user"), "PUBLIC");
  const std::string tag = web::session::Tag(cookie);
  EXPECT_THAT(log.Text(), HasSubstr("[Create_Session] session " + tag));
  EXPECT_THAT(log.Text(), Not(HasSubstr("loading the session")));

  httplib::Result second = Get("/b.echo", cookie);
  EXPECT_EQ(second->body, "path=/ file=b.echo user=PUBLIC sel=");
  EXPECT_EQ(Cookie_Of(second), "");  // same web session
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[VEK.Check_User_Authentification] loading the "
                              "session " +
                              tag + "\n"));
  EXPECT_THAT(text, HasSubstr("[VEK.Check_User_Authentification] Request "
                              "/b.echo Session -> " +
                              tag + "\n"));
  // The id is the cookie that opens the session: never in the log.
  EXPECT_THAT(text, Not(HasSubstr(cookie)));
  Session_Type stored;
  server::Load_Session(cookie, stored);
  EXPECT_EQ(stored.User, vek::users::Public_User);
}

class DigestTest : public FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    Options options;
    options.authenticate = true;
    options.users = {{"guest", "secret", "^/public/"},
                     {"other", "pass2", ".*"},
                     {"guest", "second", ".*"}};
    Start(options);
  }

  httplib::Result Digest_Get(const std::string& path, const std::string& user,
                             const std::string& password) {
    httplib::Client client = Client();
    client.set_digest_auth(user.c_str(), password.c_str());
    return client.Get(path.c_str());
  }
};

TEST_F(DigestTest, NoCredentialsGetTheChallenge) {
  Log_Capture log;
  httplib::Result result = Get("/public/a.echo");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 401);
  EXPECT_THAT(result->get_header_value("WWW-Authenticate"),
              StartsWith("Digest realm=\"Authentification de "
                         "l'utilisateur\""));
  EXPECT_THAT(result->get_header_value("WWW-Authenticate"),
              HasSubstr("stale=false"));
  EXPECT_EQ(result->body, web::Response::Authenticate_Body());
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("checking security ..\n"));
  EXPECT_THAT(text, HasSubstr("no user in session\n"));
  EXPECT_THAT(text, HasSubstr("no user in authentication\n"));
  EXPECT_THAT(text, Not(HasSubstr("request time")));
  EXPECT_THAT(text, Not(HasSubstr("Save_Session")));
  EXPECT_THAT(text, Not(HasSubstr("Create_Session")));
  // A challenge costs the session store nothing.
  EXPECT_FALSE(result->has_header("Set-Cookie"));
}

TEST_F(DigestTest, UnknownUserAndWrongPasswordAreRefused) {
  Log_Capture log;
  for (const char* user : {"nobody", "Guest"}) {
    httplib::Result result = Digest_Get("/public/a.echo", user, "secret");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
    EXPECT_THAT(log.Text(), HasSubstr("INFO - [VEK.Check_User_Authentification]"
                                      " user " +
                                      std::string(user) + " not found\n"));
  }
  httplib::Result result = Digest_Get("/public/a.echo", "guest", "wrong");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 401);
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("DEBUG - [VEK.ProcessRequest] password is wrong "
                              "..\n"));
  EXPECT_THAT(text, HasSubstr("INFO - [VEK.ProcessRequest] user guest has "
                              "given a wrong password from 127.0.0.1\n"));
  // The second configured "guest" is never looked at.
  EXPECT_EQ(Digest_Get("/public/a.echo", "guest", "second")->status, 401);
  EXPECT_THAT(log.Text(), Not(HasSubstr("secret")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("wrong\n")));
}

TEST_F(DigestTest, RightPasswordLogsInOnceForTheWholeSession) {
  Log_Capture log;
  httplib::Result result = Digest_Get("/public/a.echo", "guest", "secret");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "path=/public/ file=a.echo user=guest sel=");
  EXPECT_THAT(log.Text(), HasSubstr("INFO - [VEK.ProcessRequest] user guest "
                                    "has logged in from 127.0.0.1\n"));
  const std::string cookie = Cookie_Of(result);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(web::session::Get(cookie, "user"), "guest");
  Session_Type stored;
  server::Load_Session(cookie, stored);
  EXPECT_EQ(stored.User, (vek::users::User{"guest", "secret", "^/public/"}));

  // Later requests of the session load the record, whatever they carry.
  EXPECT_EQ(Get("/public/b.echo", cookie)->body,
            "path=/public/ file=b.echo user=guest sel=");
  httplib::Headers other = {
      {"Authorization",
       "Digest username=\"other\", realm=\"Authentification de "
       "l'utilisateur\", nonce=\"0\", uri=\"/\", response=\"0\""}};
  httplib::Result again = Get("/public/c.echo", cookie, other);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "path=/public/ file=c.echo user=guest sel=");
  EXPECT_THAT(log.Text(), Not(HasSubstr("user other")));
  EXPECT_THAT(log.Text(), Not(HasSubstr(cookie)));
}

TEST_F(DigestTest, NoSessionIdNonceOrResponseInTheLog) {
  Log_Capture log;
  const httplib::Headers answer = {
      {"Authorization",
       "Digest username=\"guest\", realm=\"Authentification de "
       "l'utilisateur\", nonce=\"0123456789abcdefNONCE\", uri=\"/a.echo\", "
       "qop=auth, nc=00000001, cnonce=\"CNONCE77\", "
       "response=\"fedcba9876543210RESPONSE\""}};
  httplib::Result refused = Get("/public/a.echo", "", answer);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  httplib::Result result = Digest_Get("/public/a.echo", "guest", "secret");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  const std::string cookie = Cookie_Of(result);
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(Get("/public/b.echo", cookie)->status, 200);

  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("session " + web::session::Tag(cookie)));
  for (const std::string& secret :
       {cookie, std::string("NONCE"), std::string("CNONCE77"),
        std::string("RESPONSE"), std::string("secret")}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

// An attacker who learned a live session id plants it in the victim's
// browser: the victim's sign-in moves to a new id, and the planted one
// opens nothing.
// A sign-in whose request is refused keeps nothing: no session, no cookie;
// the same account signs in where it may.
TEST_F(DigestTest, ASignInRefusedItsRequestMakesNoSession) {
  web::session::Store& store = web::session::Default_Store();
  const std::size_t before = store.Size();
  for (int i = 0; i < 3; ++i) {
    httplib::Result result = Digest_Get("/public/refused", "guest", "secret");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 403);
    EXPECT_FALSE(result->has_header("Set-Cookie"));
  }
  EXPECT_EQ(store.Size(), before);
  httplib::Result result = Digest_Get("/public/a.echo", "guest", "secret");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_FALSE(Cookie_Of(result).empty());
  EXPECT_EQ(store.Size(), before + 1);
}

TEST_F(DigestTest, SignInGivesTheSessionANewId) {
  const std::string planted = web::session::Create();

  httplib::Client victim = Client();
  victim.set_digest_auth("guest", "secret");
  httplib::Result signed_in =
      victim.Get("/public/a.echo", {{"Cookie", "AWS=" + planted}});
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 200);
  EXPECT_THAT(signed_in->get_header_value("Set-Cookie"),
              HasSubstr("; HttpOnly; SameSite=Lax"));
  const std::string cookie = Cookie_Of(signed_in);
  ASSERT_FALSE(cookie.empty());
  EXPECT_NE(cookie, planted);
  EXPECT_EQ(web::session::Get(cookie, "user"), "guest");
  EXPECT_EQ(Get("/public/b.echo", cookie)->body,
            "path=/public/ file=b.echo user=guest sel=");

  EXPECT_FALSE(web::session::Exists(planted));
  Session_Type stored;
  EXPECT_THROW(server::Load_Session(planted, stored), base::Constraint_Error);
  httplib::Result attacker = Get("/public/b.echo", planted);
  EXPECT_EQ(attacker->status, 401);
  EXPECT_FALSE(attacker->has_header("Set-Cookie"));
}

// The nonce of a challenge.
std::string Nonce_Of(const httplib::Result& challenge) {
  const std::string text = challenge->get_header_value("WWW-Authenticate");
  std::smatch nonce;
  if (!std::regex_search(text, nonce, std::regex("nonce=\"([^\"]*)\""))) {
    return std::string();
  }
  return nonce[1];
}

// The answer a browser computes as guest for a GET of path on nonce.
std::string Answer_On(const std::string& nonce, const std::string& path,
                      const std::string& nc) {
  using web::digest::MD5_Hex;
  const std::string ha1 =
      MD5_Hex("guest:Authentification de l'utilisateur:secret");
  const std::string ha2 = MD5_Hex("GET:" + path);
  return "Digest username=\"guest\", realm=\"Authentification de "
         "l'utilisateur\", nonce=\"" +
         nonce + "\", uri=\"" + path + "\", qop=auth, nc=" + nc +
         ", cnonce=\"c1\", response=\"" +
         MD5_Hex(ha1 + ":" + nonce + ":" + nc + ":c1:auth:" + ha2) + "\"";
}

// A captured Authorization header signs in once: sent again it is refused
// and opens no session. A right answer on an expired nonce, or one sent
// again, is asked again with stale=true, so that the browser retries
// without a prompt; a replay is never logged as a wrong password.
TEST_F(DigestTest, AnAnswerSignsInOnce) {
  const std::string nonce = Nonce_Of(Get("/public/a.echo"));
  ASSERT_FALSE(nonce.empty());
  const std::string expired = web::digest::Default_Nonces().Make(
      std::chrono::steady_clock::now() - web::digest::kNonce_Lifetime -
      std::chrono::seconds(1));
  struct Case {
    const char* what;
    std::string header;
    int status;
    const char* challenge;
    const char* line;
  } cases[] = {
      {"first", Answer_On(nonce, "/public/a.echo", "00000003"), 200, "",
       "user guest has logged in"},
      {"replayed", Answer_On(nonce, "/public/a.echo", "00000003"), 401,
       "stale=true", "INFO - [VEK.ProcessRequest] nonce count replayed\n"},
      {"lower count", Answer_On(nonce, "/public/a.echo", "00000002"), 200, "",
       "user guest has logged in"},
      {"expired nonce", Answer_On(expired, "/public/a.echo", "00000001"), 401,
       "stale=true", "nonce is stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log_Capture log;
    httplib::Result result =
        Get("/public/a.echo", "", {{"Authorization", c.header}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_THAT(log.Text(), HasSubstr(c.line));
    EXPECT_THAT(log.Text(), Not(HasSubstr("wrong password")));
    if (c.status == 401) {
      EXPECT_THAT(result->get_header_value("WWW-Authenticate"),
                  HasSubstr(c.challenge));
      EXPECT_THAT(log.Text(), Not(HasSubstr("has logged in")));
      EXPECT_FALSE(result->has_header("Set-Cookie"));
    } else {
      EXPECT_EQ(web::session::Get(Cookie_Of(result), "user"), "guest");
    }
  }
}

// A client that answers one challenge on several connections at once
// sends its counts out of order: each right answer signs in.
TEST_F(DigestTest, ParallelAnswersOnOneChallengeAllPass) {
  const std::string nonce = Nonce_Of(Get("/public/a.echo"));
  ASSERT_FALSE(nonce.empty());
  constexpr int kAnswers = 40;
  constexpr int kConnections = 6;
  Log_Capture log;
  std::atomic<int> next{1};
  std::vector<int> statuses(kAnswers + 1, 0);
  {
    std::vector<std::jthread> connections;
    for (int i = 0; i < kConnections; ++i) {
      connections.emplace_back([&] {
        httplib::Client client = Client();
        client.set_keep_alive(true);
        for (int count = next++; count <= kAnswers; count = next++) {
          char nc[9];
          std::snprintf(nc, sizeof nc, "%08x", count);
          httplib::Result result = client.Get(
              "/public/a.echo",
              {{"Authorization", Answer_On(nonce, "/public/a.echo", nc)}});
          statuses[static_cast<std::size_t>(count)] =
              result ? result->status : -1;
        }
      });
    }
  }
  for (int count = 1; count <= kAnswers; ++count) {
    EXPECT_EQ(statuses[static_cast<std::size_t>(count)], 200) << count;
  }
  httplib::Result replay =
      Get("/public/a.echo", "",
          {{"Authorization", Answer_On(nonce, "/public/a.echo", "00000011")}});
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 401);
  EXPECT_THAT(replay->get_header_value("WWW-Authenticate"),
              HasSubstr("stale=true"));
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("nonce count replayed"));
  EXPECT_THAT(text, Not(HasSubstr("wrong password")));
}

// Takes only "*.select": adds the selection "flood" to the session, as a
// selection command would, and echoes.
bool Selecting_Handler(const std::string& Path, const std::string& Filename,
                       const web::Parameter_List& Parameters,
                       web::Response& Response, Session_Type& Session,
                       bool Treated) {
  if (!Filename.ends_with(".select")) return false;
  vek::selection::ImageSelection pictures;
  pictures.Append(Path + Filename);
  Session.Sel.Set_Selection("flood", pictures);
  return Echo_Handler(Path, Filename, Parameters, Response, Session, Treated);
}

// A flood of requests without a cookie, each of which starts a session
// that holds a selection or a sign-in, pushes out of the full store only
// sessions whose cookie never came back: a browser's session, whose cookie
// came back, keeps its selection, and so does a signed-in one. The store's
// bound is made small here, so a short flood passes it many times.
TEST_F(FrontEndTest, AFloodWithoutCookiesKeepsTheSessionsBrowsersKept) {
  struct Case {
    const char* name;
    bool accounts;
  } cases[] = {{"selections, no accounts", false},
               {"sign-ins of another account", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.chain = {&Selecting_Handler, &Echo_Handler};
    options.authenticate = c.accounts;
    options.users = {{"guest", "secret", ".*"}, {"low", "pass", "^/low/"}};
    Start(options);
    web::session::Store& store = web::session::Default_Store();
    struct Bound_Reset {
      ~Bound_Reset() {
        web::session::Default_Store().Set_Max_Sessions(
            web::session::kDefault_Max_Sessions);
      }
    } reset;
    // Only the sessions of this case from here on.
    store.Set_Max_Sessions(1);
    store.Create();
    constexpr std::size_t kBound = 20;
    store.Set_Max_Sessions(kBound);

    httplib::Client browser = Client();
    if (c.accounts) browser.set_digest_auth("guest", "secret");
    const std::string kept = Cookie_Of(browser.Get("/a.echo"));
    ASSERT_FALSE(kept.empty());
    Session_Type session;
    server::Load_Session(kept, session);
    session.Sel.Set_Selection("kept", {});
    server::Save_Session(kept, session);
    const std::string user = c.accounts ? "guest" : "PUBLIC";
    const std::string kept_page =
        "path=/ file=c.echo user=" + user + " sel=kept;";
    EXPECT_EQ(Get("/c.echo", kept)->body, kept_page);  // came back

    httplib::Client flood = Client();
    if (c.accounts) flood.set_digest_auth("low", "pass");
    for (std::size_t i = 0; i < 10 * kBound; ++i) {
      httplib::Result result = flood.Get("/low/b.select");
      ASSERT_TRUE(result);
      ASSERT_EQ(result->status, 200);
      ASSERT_FALSE(Cookie_Of(result).empty());
    }
    EXPECT_EQ(store.Size(), kBound);
    EXPECT_EQ(Get("/c.echo", kept)->body, kept_page);
    server::Delete_Session(kept);
    Stop_Front_End();
  }
}

TEST_F(FrontEndTest, SecurityWithoutUsersRefusesEveryone) {
  Options options;
  options.authenticate = true;
  Start(options);
  EXPECT_EQ(Get("/a.echo")->status, 401);
  httplib::Client client = Client();
  client.set_digest_auth("PUBLIC", "");
  EXPECT_EQ(client.Get("/a.echo")->status, 401);
}

// Two first requests of one new web session: both find "user" unset and both
// create; the second takes the record the first made.
TEST_F(FrontEndTest, RacingFirstRequestsShareOneRecord) {
  Start();
  const std::string sid = web::session::Default_Store().Create();
  Session_Type first;
  server::Create_Session(sid, vek::users::Public_User, first);
  first.Sel.Set_Selection("from first", {});
  server::Save_Session(sid, first);

  web::Request::Fields fields;
  fields.method = "GET";
  fields.uri = "/x.echo";
  fields.session_id = sid;
  web::Request request(std::move(fields));
  Session_Type second;
  web::Response response;
  EXPECT_FALSE(server::Check_User_Authentification(request, second, response));
  EXPECT_EQ(second, first);
  EXPECT_EQ(web::session::Get(sid, "user"), "PUBLIC");

  Session_Type third;
  server::Create_Session(sid, vek::users::Null_User, third);
  EXPECT_EQ(third, first);
}

TEST_F(FrontEndTest, SessionOperations) {
  Start();
  Log_Capture log;
  Session_Type session;
  EXPECT_THROW(server::Load_Session("none", session), base::Constraint_Error);
  EXPECT_THAT(log.Text(), HasSubstr("DEBUG - [load_session] session " +
                                    web::session::Tag("none") + "\n"));

  const std::string id = web::session::Default_Store().Create();
  server::Create_Session(id, {"u", "p", "x"}, session);
  EXPECT_EQ(session.User, (vek::users::User{"u", "p", "x"}));
  EXPECT_EQ(session.Sel, vek::selection::Null_Manager);
  session.Sel.Set_Selection("s", {});
  Session_Type loaded;
  server::Load_Session(id, loaded);
  EXPECT_FALSE(loaded.Sel.Is_Selection_Exist("s"));  // the map keeps its copy
  server::Save_Session(id, session);
  server::Load_Session(id, loaded);
  EXPECT_EQ(loaded, session);

  server::Delete_Session(id);
  server::Delete_Session(id);
  std::string text = log.Text();
  const std::string tag = web::session::Tag(id);
  EXPECT_THAT(text,
              HasSubstr("[Delete_Session] Session " + tag + " deleted \n"));
  EXPECT_THAT(text,
              HasSubstr("[Delete_Session] Session " + tag + " NOT deleted \n"));
  EXPECT_THROW(server::Load_Session(id, loaded), base::Constraint_Error);
}

// An id without a live web session (one that expired or was pushed out
// between the check and the store) gets no record: nothing would ever
// delete it.
TEST_F(FrontEndTest, RecordsAreStoredOnlyForLiveWebSessions) {
  Start();
  Log_Capture log;
  const std::string ended = web::session::Default_Store().Create();
  ASSERT_TRUE(web::session::Remove(ended));
  Session_Type session;
  server::Create_Session(ended, {"u", "p", "x"}, session);
  EXPECT_EQ(session.User, (vek::users::User{"u", "p", "x"}));
  EXPECT_THROW(server::Load_Session(ended, session), base::Constraint_Error);
  server::Save_Session(ended, session);
  EXPECT_THROW(server::Load_Session(ended, session), base::Constraint_Error);
  const std::string tag = web::session::Tag(ended);
  EXPECT_THAT(log.Text(), HasSubstr("[Create_Session] session " + tag +
                                    " ended meanwhile, not stored\n"));
  EXPECT_THAT(log.Text(), HasSubstr("[Save_Session] session " + tag +
                                    " ended meanwhile, not saved\n"));
}

// A signed-in record of exactly `bytes` (session::Record_Bytes): one
// selection holding one picture URL of the length that makes up the rest.
// Ends every session earlier tests left in the process's store, with its
// record: the bounds then count only the test's own.
void Empty_Session_Store() {
  web::session::Store& store = web::session::Default_Store();
  store.Set_Lifetime(std::chrono::milliseconds(0));
  store.Clean();
  store.Set_Lifetime(web::session::kDefault_Lifetime);
}

Session_Type Record_Of(std::size_t bytes) {
  Session_Type record{{"u", "p", ".*"}, {}};
  record.Sel.Set_Selection("s", {});
  const std::size_t base = vek::server::session::Record_Bytes(record) +
                           vek::selection::Text_Bytes("");
  record.Sel.TheMap["s"].Append(std::string(bytes - base, 'x'));
  EXPECT_EQ(vek::server::session::Record_Bytes(record), bytes);
  return record;
}

// All records together hold at most kMax_All_Records: up to it every one is
// kept; past it the least recently used go first, with their web sessions
// and an info line, and the record just stored stays. (Records that other
// tests left are older than these or lose less, so they go first.)
TEST_F(FrontEndTest, AllRecordsTogetherStayWithinTheirBound) {
  Start();
  Empty_Session_Store();
  Log_Capture log;
  web::session::Store& store = web::session::Default_Store();
  const std::string first = store.Create();
  const std::string second = store.Create();
  const std::string third = store.Create();
  for (const std::string& id : {first, second}) store.Touch(id);  // came back
  const std::size_t half = server::kMax_All_Records / 2;
  server::Save_Session(first, Record_Of(half));
  server::Save_Session(second, Record_Of(half));  // exactly at the bound
  store.Touch(first);  // second is the least recently used
  Session_Type loaded;
  // Records of earlier requests went first; these two are at the bound.
  for (const std::string& kept : {first, second}) {
    EXPECT_THAT(log.Text(),
                Not(HasSubstr(web::session::Tag(kept) + " dropped")));
  }

  Session_Type created;
  server::Create_Session(third, vek::users::Public_User, created);
  EXPECT_THROW(server::Load_Session(second, loaded), base::Constraint_Error);
  EXPECT_FALSE(web::session::Exists(second));
  for (const std::string& kept : {first, third}) {
    EXPECT_NO_THROW(server::Load_Session(kept, loaded));
    EXPECT_TRUE(web::session::Exists(kept));
  }
  EXPECT_THAT(
      log.Text(),
      HasSubstr("INFO - [Save_Session] session " + web::session::Tag(second) +
                " dropped, of the holder with the most: the session records "
                "held more than 256 MiB\n"));
  server::Delete_Session(first);
}

// Sessions dropped for the records' bytes write the first line of a minute
// and then one count line, however many go.
TEST_F(FrontEndTest, DroppedSessionsWriteOneLineAMinuteAndACount) {
  Start();
  Empty_Session_Store();
  Log_Capture log;
  web::session::Store& store = web::session::Default_Store();
  store.Set_Max_Bytes(1000);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(store.Create());
    store.Touch(ids.back());
    // Each record leaves no room for the one before.
    server::Save_Session(ids.back(), Record_Of(600));
  }
  EXPECT_FALSE(web::session::Exists(ids[0]));
  EXPECT_TRUE(web::session::Exists(ids.back()));
  Stop_Front_End();  // writes the counts of the minute
  const std::string text = log.Text();
  std::size_t lines = 0;
  for (std::size_t at = text.find(" dropped, of the holder with the most");
       at != std::string::npos;
       at = text.find(" dropped, of the holder with the most", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_THAT(text, HasSubstr("INFO - [Save_Session] session " +
                              web::session::Tag(ids[0]) + " dropped"));
  EXPECT_THAT(text,
              HasSubstr("INFO - [Save_Session] sessions dropped: the session "
                        "records held more than 256 MiB - 4 more in the last "
                        "minute\n"));
  for (const std::string& id : ids) server::Delete_Session(id);
  web::session::Remove(ids.back());
}

TEST_F(FrontEndTest, ASessionDroppedDuringItsRequestIsNotSavedAgain) {
  Options options;
  options.chain = {&Evicting_Handler, &Echo_Handler};
  Start(options);
  httplib::Result first = Get("/a.echo");
  const std::string cookie = Cookie_Of(first);
  ASSERT_FALSE(cookie.empty());
  Session_Type stored;
  server::Load_Session(cookie, stored);

  Log_Capture log;
  httplib::Result result = Get("/evict", cookie);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "evicted");
  EXPECT_FALSE(web::session::Exists(cookie));
  EXPECT_THROW(server::Load_Session(cookie, stored), base::Constraint_Error);
  EXPECT_THAT(log.Text(),
              HasSubstr("[Save_Session] session " + web::session::Tag(cookie) +
                        " ended meanwhile, not saved\n"));
}

TEST_F(FrontEndTest, ARequestThatOnlyReadsItsRecordKeepsAChangeMadeMeanwhile) {
  Options options;
  options.chain = {&Interleaving_Handler, &Echo_Handler};
  Start(options);
  const std::string cookie = Cookie_Of(Get("/a.echo"));
  ASSERT_FALSE(cookie.empty());
  Interleaved_Session() = cookie;
  httplib::Result result = Get("/read", cookie);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "0 selections");
  Session_Type stored;
  server::Load_Session(cookie, stored);
  EXPECT_TRUE(stored.Sel.Is_Selection_Exist("added meanwhile"));
}

TEST_F(FrontEndTest, ExpiredWebSessionDropsItsRecord) {
  Start();
  httplib::Result result = Get("/a.echo");
  const std::string cookie = Cookie_Of(result);
  Session_Type session;
  server::Load_Session(cookie, session);
  web::session::Store& store = web::session::Default_Store();
  store.Set_Lifetime(std::chrono::milliseconds(0));
  store.Clean();
  store.Set_Lifetime(web::session::kDefault_Lifetime);
  EXPECT_THROW(server::Load_Session(cookie, session), base::Constraint_Error);
}

TEST_F(FrontEndTest, FindUserComparesNamesExactly) {
  Options options;
  options.users = {
      {"guest", "1", "a"}, {"PUBLIC", "2", "b"}, {"guest", "3", "c"}};
  Start(options);
  EXPECT_EQ(server::Find_User("guest"), (vek::users::User{"guest", "1", "a"}));
  EXPECT_EQ(server::Find_User("PUBLIC"),
            (vek::users::User{"PUBLIC", "2", "b"}));
  EXPECT_EQ(server::Find_User("Guest"), vek::users::Null_User);
  EXPECT_EQ(server::Find_User(""), vek::users::Null_User);
}

TEST(IsCrossSiteTest, HeadersOfTheRequest) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> host = {"Host", "127.0.0.1:8080"};
  struct Case {
    const char* what;
    Headers headers;
    bool cross_site;
  } cases[] = {
      {"no header of a browser", {host}, false},
      {"fetch metadata across sites",
       {host, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"fetch metadata in capitals",
       {host, {"Sec-Fetch-Site", "Cross-Site"}},
       true},
      {"same origin", {host, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"same site", {host, {"Sec-Fetch-Site", "same-site"}}, false},
      {"typed by the user", {host, {"Sec-Fetch-Site", "none"}}, false},
      {"origin of the host",
       {host, {"Origin", "http://127.0.0.1:8080"}},
       false},
      {"origin on another port",
       {host, {"Origin", "http://127.0.0.1:9999"}},
       false},
      {"origin in capitals",
       {{"Host", "photos.example.org"},
        {"Origin", "HTTPS://Photos.Example.ORG"}},
       false},
      {"origin of another host",
       {host, {"Origin", "http://evil.example"}},
       true},
      {"opaque origin", {host, {"Origin", "null"}}, true},
      {"origin without a host header",
       {{"Origin", "http://127.0.0.1:8080"}},
       true},
      {"referer of the host",
       {host, {"Referer", "http://127.0.0.1:8080/a/?x=1"}},
       false},
      {"referer of another host",
       {host, {"Referer", "http://evil.example/page"}},
       true},
      {"user part in front of another host",
       {host, {"Referer", "http://127.0.0.1:8080@evil.example/"}},
       true},
      {"origin before referer",
       {host,
        {"Origin", "http://127.0.0.1:8080"},
        {"Referer", "http://evil.example/"}},
       false},
      {"another origin, a referer of the host",
       {host,
        {"Origin", "http://evil.example"},
        {"Referer", "http://127.0.0.1:8080/"}},
       true},
      {"IPv6 host",
       {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}},
       false},
      {"another IPv6 host",
       {{"Host", "[::1]:8080"}, {"Origin", "http://[::2]:8080"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::Request::Fields fields;
    fields.method = "GET";
    fields.uri = "/a/selection";
    fields.headers = c.headers;
    EXPECT_EQ(server::Is_Cross_Site(web::Request(std::move(fields))),
              c.cross_site);
  }
}

TEST(SplitAtSpecialCharacterTest, CutsBeforeTheFirstNul) {
  using std::string_literals::operator""s;
  EXPECT_EQ(server::Split_At_Special_Character("/a/b"), "/a/b");
  EXPECT_EQ(server::Split_At_Special_Character("/a\0b\0c"s), "/a");
  EXPECT_EQ(server::Split_At_Special_Character("\0/a"s), "");
  EXPECT_EQ(server::Split_At_Special_Character(""), "");
}

TEST_F(FrontEndTest, StartAndStopLines) {
  Log_Capture log;
  Start();
  std::string text = log.Text();
  const char* in_order[] = {
      "DEBUG - [VEK.Catalog.Init]   ... Version 0.6.21\n",
      "DEBUG - Initializing thumbnails ...\n",
      "DEBUG - Thumbnails initialized\n",
      "DEBUG - Starting Net Debugging\n",
      "DEBUG - Registering session lifecycle .. \n",
      "DEBUG - Registering session lifecycle done ..\n",
  };
  std::size_t at = 0;
  for (const char* line : in_order) {
    SCOPED_TRACE(line);
    std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  EXPECT_TRUE(web::net_log::Is_Active());
  Get("/a.echo");
  EXPECT_THAT(log.Text(), HasSubstr("DEBUG - [EVENT SOCKET] ACCEPT_SOCKET\n"));

  Stop_Front_End();
  text = log.Text();
  std::size_t closing = text.find("[VEK.Catalog.Close] Closing ressources\n");
  ASSERT_NE(closing, std::string::npos);
  EXPECT_NE(
      text.find("[VEK.Catalog.Close] Closing thumbnails ressources\n", closing),
      std::string::npos);
  EXPECT_FALSE(web::net_log::Is_Active());
  server::Error("boom");
  EXPECT_THAT(log.Text(), HasSubstr("DEBUG - [ERROR SOCKET] boom\n"));
}

TEST_F(FrontEndTest, InitFailsBeforeRegisteringCallbacks) {
  Options options;
  vek::config::Server_Config_Info config = Make_Config(options);
  config.Thumbnail_Directory = (dir_.Path() / "missing").string();
  web::net_log::Stop();
  EXPECT_THROW(server::Init(config.Catalogs, config),
               vek::dbmstorage::Open_File_Failed);
  EXPECT_FALSE(web::net_log::Is_Active());
}

}  // namespace
