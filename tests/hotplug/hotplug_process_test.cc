// The program run as a process in a temporary directory, against a fake
// main server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/dbm_storage.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hotplug/hotplug_pelmor.h"
#include "httplib.h"
#include "support/error_requests.h"
#include "support/file_size_limit.h"
#include "support/flood.h"
#include "support/mail_share_check.h"
#include "tests/hotplug/test_support.h"
#include "web/client.h"
#include "web/host_name.h"
#include "web/server.h"

namespace {

using hotplug_test::Child_Process;
using hotplug_test::Fake_Main_Server;
using hotplug_test::Temp_Dir;
using testing::HasSubstr;
using testing::Not;

constexpr char kUsage[] =
    "Syntax: hotplug <main_server_hostname> <catalog root> <register_port>\n"
    "\n"
    "Example : hotplug localhost photos 2222\n"
    " for serving pictures on http://localhost/photos\n"
    "\n";

std::string Banner(const std::string& host, const std::string& root,
                   const std::string& port) {
  return web::Version_Text() + "\nVEK version : 0.6.21\n" +
         "Hotplug module linked to server " + host + "\nRoot ...  " + root +
         "\nWEB Register Port " + port + "\n";
}

bool Exited_With(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A start directory with a picture tree, "pelmor.xml" on a free port (debug
// switched off in the file) and an ini file that keeps the module's server
// on the loopback address.
class Module_Dir {
 public:
  // body: more elements of SERVER; ini: more lines of the ini file;
  // attributes: more attributes of SERVER.
  explicit Module_Dir(const std::string& body = "", const std::string& ini = "",
                      const std::string& attributes = "")
      : port_(hotplug_test::Free_Port()) {
    dir_.Write("pelmor.xml",
               "<SERVER port=\"" + std::to_string(port_) +
                   "\" debug=\"false\" prefetch_thumbnails=\"false\"" +
                   attributes +
                   ">\n"
                   "<FILECATALOG mountedpoint=\"/\" root=\"./pictures\"/>\n" +
                   body + "</SERVER>\n");
    dir_.Write("hotplug_pelmor.ini", "Server_Host 127.0.0.1\n" + ini);
    hotplug_test::Write_Test_Jpeg(Path() / "pictures/2007/summer_1.jpg", 64,
                                  48);
    hotplug_test::Write_Test_Jpeg(Path() / "pictures/2008/winter_1.jpg", 48,
                                  64);
  }

  const std::filesystem::path& Path() const { return dir_.Path(); }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool Has_Thumbnail_Files() const {
    return std::filesystem::exists(Path() / "Directories_date.db");
  }

 private:
  Temp_Dir dir_;
  int port_;
};

// A call with the wrong arguments fails, so that no script takes it for a
// run.
TEST(HotplugProcessTest, WrongArgumentCountPrintsOnlyTheUsage) {
  Fake_Main_Server main;
  std::string register_port = std::to_string(main.Port());
  std::vector<std::vector<std::string>> cases = {
      {},
      {"127.0.0.1", "photos"},
      {"127.0.0.1", "photos", register_port, "extra"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    Module_Dir dir;
    Child_Process child(dir.Path(), arguments);
    EXPECT_TRUE(Exited_With(child.Wait_Exit(), 2));
    EXPECT_EQ(child.Stdout(), kUsage);
    EXPECT_EQ(child.Stderr(), "");
    EXPECT_FALSE(dir.Has_Thumbnail_Files());
  }
  EXPECT_TRUE(main.Messages().empty());
}

TEST(HotplugProcessTest, BadRegisterPortEndsAfterTheBanner) {
  Fake_Main_Server main;
  for (std::string port : {"abc", "-1", "22x", "99999999999"}) {
    SCOPED_TRACE(port);
    Module_Dir dir;
    Child_Process child(dir.Path(), {"127.0.0.1", "photos", port});
    EXPECT_TRUE(Exited_With(child.Wait_Exit(), 1));
    EXPECT_EQ(child.Stdout(), Banner("127.0.0.1", "photos", port));
    EXPECT_THAT(child.Stderr(), HasSubstr("raised CONSTRAINT_ERROR : "));
    EXPECT_FALSE(dir.Has_Thumbnail_Files());
  }
  EXPECT_TRUE(main.Messages().empty());
}

TEST(HotplugProcessTest, RegisterPortZeroEndsWhenRegistering) {
  Module_Dir dir;
  Child_Process child(dir.Path(), {"127.0.0.1", "photos", "0"});
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 1));
  // The front end was initialised and the server started before.
  EXPECT_THAT(child.Stdout(), HasSubstr("Registering session lifecycle done"));
  EXPECT_TRUE(dir.Has_Thumbnail_Files());
  EXPECT_THAT(child.Stderr(), HasSubstr("raised CONSTRAINT_ERROR : "));
}

// A thumbnail store past the file-size limit fails like one on a full disk:
// the request is still answered and the module goes on serving, instead of
// SIGXFSZ ending the process. The first run makes the databases; the second
// may not let any of them grow.
TEST(HotplugProcessTest, AFileSizeLimitDoesNotEndIt) {
  Module_Dir dir;
  const std::filesystem::path large = dir.Path() / "pictures/2007/large.jpg";
  hotplug_test::Write_Test_Jpeg(large, 1200, 900);
  // An hour back: the thumbnail of a picture dated near now is not stored,
  // since the picture may still be being written.
  std::filesystem::last_write_time(
      large,
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  {
    Child_Process child(dir.Path(), {"127.0.0.1", "photos", "2222"});
    ASSERT_TRUE(child.Wait_For_Output("type Q to stop the module"));
    child.Write("Q");
    ASSERT_TRUE(Exited_With(child.Wait_Exit(), 0));
  }
  std::uintmax_t largest = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    if (entry.path().extension() == ".db") {
      largest = std::max(largest, entry.file_size());
    }
  }
  ASSERT_GT(largest, 0u);
  std::optional<Child_Process> child;
  {
    test_support::Scoped_File_Size_Limit limit(largest);
    child.emplace(dir.Path(),
                  std::vector<std::string>{"127.0.0.1", "photos", "2222"});
  }
  ASSERT_TRUE(child->Wait_For_Output("type Q to stop the module"));
  for (const char* size : {"600000", "200000", "50000"}) {
    SCOPED_TRACE(size);
    web::client::Result picture =
        web::client::Get(dir.Url("/photos/2007/large.jpg?size=") + size);
    EXPECT_EQ(picture.status, 200);
  }
  EXPECT_EQ(web::client::Get(dir.Url("/photos/2007/")).status, 200);
  child->Write("Q");
  EXPECT_TRUE(Exited_With(child->Wait_Exit(), 0));
  EXPECT_THAT(child->Stdout(), HasSubstr("File too large"));
}

// How many lines of text contain part.
int Lines_With(const std::string& text, const std::string& part) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(part) != std::string::npos) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

// The thumbnail databases are a cache: one that cannot be opened at start
// (garbage in its first page, cut to 100 bytes) is set aside with one
// error line, a new one is made, and the module starts and serves.
TEST(HotplugProcessTest, ADamagedDatabaseIsSetAsideAndTheModuleStarts) {
  struct Case {
    const char* file;
    std::function<void(const std::filesystem::path&)> spoil;
  } cases[] = {
      {"thumbnails_ 20000.db",
       [](const std::filesystem::path& file) {
         std::fstream out(file,
                          std::ios::in | std::ios::out | std::ios::binary);
         out << std::string(4096, 'g');
       }},
      {"Directories_date.db",
       [](const std::filesystem::path& file) {
         std::fstream out(file,
                          std::ios::in | std::ios::out | std::ios::binary);
         out << std::string(4096, 'g');
       }},
      {"thumbnails_ 600000.db",
       [](const std::filesystem::path& file) {
         std::filesystem::resize_file(file, 100);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Module_Dir dir;
    const std::filesystem::path file = dir.Path() / c.file;
    {
      vek::dbmstorage::File_Type database;
      database.Open(file.string(), false);
      database.Store("/2007/summer_1.jpg", std::string(5000, 'x'));
    }
    c.spoil(file);
    Child_Process child(dir.Path(), {"127.0.0.1", "photos", "2222"});
    ASSERT_TRUE(child.Wait_For_Output("type Q to stop the module"));
    web::client::Result thumbnail =
        web::client::Get(dir.Url("/photos/2007/summer_1.jpg?size=20000"));
    EXPECT_EQ(thumbnail.status, 200);
    EXPECT_EQ(thumbnail.body.substr(0, 2), "\xff\xd8");
    child.Write("Q");
    EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
    EXPECT_EQ(Lines_With(child.Stdout(), "cannot be opened ("), 1)
        << child.Stdout();
    EXPECT_THAT(
        child.Stdout(),
        testing::ContainsRegex(
            "ERROR - \\[DBMStorage\\] database \\.//" + std::string(c.file) +
            " cannot be opened \\([^\n]*\\): moved to \\.//" +
            std::string(c.file) + "\\.broken and created anew"));
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".broken"));
  }
}

// A first start on a full disk (here: no file may grow past 32 KB) makes no
// database and still serves the thumbnails, building them on each request.
TEST(HotplugProcessTest, AFirstStartOnAFullDiskServesWithoutStoring) {
  Module_Dir dir;
  std::optional<Child_Process> child;
  {
    test_support::Scoped_File_Size_Limit limit(32 << 10);
    child.emplace(dir.Path(),
                  std::vector<std::string>{"127.0.0.1", "photos", "2222"});
  }
  ASSERT_TRUE(child->Wait_For_Output("type Q to stop the module"));
  for (int request = 0; request < 2; ++request) {
    web::client::Result thumbnail =
        web::client::Get(dir.Url("/photos/2007/summer_1.jpg?size=20000"));
    EXPECT_EQ(thumbnail.status, 200);
    EXPECT_EQ(thumbnail.body.substr(0, 2), "\xff\xd8");
  }
  EXPECT_EQ(web::client::Get(dir.Url("/photos/2007/")).status, 200);
  child->Write("Q");
  EXPECT_TRUE(Exited_With(child->Wait_Exit(), 0));
  EXPECT_EQ(Lines_With(child->Stdout(),
                       "cannot be opened (no room for a new file (File too "
                       "large, errno 27)): served empty"),
            11)
      << child->Stdout();
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    if (entry.path().extension() == ".db") {
      EXPECT_EQ(entry.file_size(), 0u) << entry.path();
    }
  }
}

// Checks one REGISTER or UNREGISTER message.
void Expect_Message(const hotplug_test::Message& message, const Pairs& pairs) {
  EXPECT_EQ(message.path, "/AWS_Com");
  EXPECT_EQ(message.pairs, pairs);
}

TEST(HotplugProcessTest, RegistersServesAndUnregistersOnUpperCaseQ) {
  const std::string host = web::Host_Name();
  struct Case {
    std::string root;
    std::string url_root;  // the root as it stands in a request path
  } cases[] = {{"photos", "photos"}, {"my photos&x=1", "my%20photos&x=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Fake_Main_Server main;
    Module_Dir dir;
    std::string register_port = std::to_string(main.Port());
    Child_Process child(dir.Path(), {"127.0.0.1", c.root, register_port});

    ASSERT_TRUE(main.Wait_For(1));
    // Written before the registration, but read from the pipe on its own
    // time.
    ASSERT_TRUE(
        child.Wait_For_Output("DEBUG - config file successfully read !"));
    std::string base =
        "http://" + host + ":" + std::to_string(dir.Port()) + "/";
    Expect_Message(main.Messages()[0], {{"HOST", host},
                                        {"NAME", "REGISTER"},
                                        {"P1", "/" + c.root + "/.*"},
                                        {"P2", base}});
    EXPECT_EQ(
        child.Stdout().rfind(Banner("127.0.0.1", c.root, register_port), 0),
        0u);
    // Read even though the file switches debug lines off.
    EXPECT_THAT(child.Stdout(),
                HasSubstr("DEBUG - Reading config file pelmor.xml ..."));
    EXPECT_THAT(child.Stdout(),
                HasSubstr("DEBUG - config file successfully read !"));

    // The directory below the prefix is that of the catalogue.
    web::client::Result page =
        web::client::Get(dir.Url("/" + c.url_root + "/2007/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("summer_1.jpg"));
    EXPECT_THAT(page.body, Not(HasSubstr("winter_1.jpg")));
    web::client::Result thumbnail = web::client::Get(
        dir.Url("/" + c.url_root + "/2007/summer_1.jpg?size=20000"));
    EXPECT_EQ(thumbnail.status, 200);
    EXPECT_EQ(thumbnail.body.substr(0, 2), "\xff\xd8");

    child.Write("xq\n");
    child.Write("Q");
    EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
    std::vector<hotplug_test::Message> messages = main.Messages();
    ASSERT_EQ(messages.size(), 2u);
    Expect_Message(
        messages[1],
        {{"HOST", host}, {"NAME", "UNREGISTER"}, {"P1", "/" + c.root + "/.*"}});
    EXPECT_THAT(child.Stdout(), HasSubstr("Closing thumbnails ressources"));
    EXPECT_EQ(child.Stderr(), "");
  }
}

// Mistakes in pelmor.xml are told at start, each on a warning line, and
// the module starts as before.
TEST(HotplugProcessTest, WarnsOfUnknownNamesAndMissingRootsAndServes) {
  Fake_Main_Server main;
  Module_Dir dir;
  std::ofstream(dir.Path() / "pelmor.xml")
      << "<SERVER port=\"" << dir.Port()
      << "\" prot=\"8080\" prefetch_thumbnails=\"false\">\n"
         "  <FILECATALOG mountedpoint=\"/\" root=\"./pictures\"/>\n"
         "  <FILECATALOG mountedpoint=\"/gone\" root=\"./gone\"/>\n"
         "  <SECURTY/>\n"
         "</SERVER>\n";
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(main.Wait_For(1));
  EXPECT_EQ(web::client::Get(dir.Url("/photos/2007/")).status, 200);
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
  for (const char* line :
       {"INFO - [VEK.Config] warning: pelmor.xml line 1: unknown attribute "
        "prot of SERVER is ignored\n",
        "INFO - [VEK.Config] warning: pelmor.xml line 4: unknown element "
        "SECURTY is ignored, with its attributes\n",
        "INFO - [VEK.Config] warning: the root \"./gone\" of the catalogue "
        "mounted at /gone cannot be used (No such file or directory): it "
        "shows nothing\n"}) {
    EXPECT_THAT(child.Stdout(), HasSubstr(line));
  }
  EXPECT_THAT(child.Stdout(), Not(HasSubstr("./pictures\" of")));
}

// An account anyone could sign in to, or one a sign-in could not tell from
// another, stops the start before anything serves: the console says why,
// naming the file's line and the account, never a password.
TEST(HotplugProcessTest, AnAccountThatWouldOpenTheSiteStopsTheStart) {
  struct Case {
    const char* what;
    std::string users;
    std::string reason;
  } cases[] = {
      {"a misspelt password",
       "<USER name=\"guest\" pasword=\"secret\" allow=\"^/\"/>",
       "pelmor.xml line 3: user guest has no password"},
      {"no name", "<USER password=\"secret\"/>",
       "pelmor.xml line 3: a USER without a name is refused"},
      {"two accounts of one name",
       "<USER name=\"guest\" password=\"secret\"/>\n"
       "<USER name=\"guest\" password=\"secret2\"/>",
       "pelmor.xml line 4: user guest is defined a second time (first at "
       "line 3)"},
      {"an allow expression that does not compile",
       "<USER name=\"guest\" password=\"secret\" allow=\"/Garden/,^(/x\"/>",
       "pelmor.xml line 3: user guest: the allow expression \"^(/x\" does "
       "not compile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fake_Main_Server main;
    Module_Dir dir("<SECURITY>" + c.users + "\n</SECURITY>\n");
    Child_Process child(dir.Path(),
                        {"127.0.0.1", "photos", std::to_string(main.Port())});
    EXPECT_TRUE(Exited_With(child.Wait_Exit(), 1));
    EXPECT_THAT(child.Stderr(),
                HasSubstr("raised VEK.CONFIG.ACCOUNT_REFUSED : " + c.reason));
    EXPECT_THAT(child.Stdout() + child.Stderr(), Not(HasSubstr("secret")));
    EXPECT_EQ(web::client::Get(dir.Url("/photos/")).status, 0);
    EXPECT_TRUE(main.Messages().empty());
  }
}

// A directory named without its trailing "/", the host's prefix included,
// is moved to the path with it.
TEST(HotplugProcessTest, ADirectoryWithoutItsSlashIsMovedToIt) {
  Fake_Main_Server main;
  Module_Dir dir;
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(main.Wait_For(1));
  httplib::Client client("127.0.0.1", dir.Port());
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"/photos", 301, "/photos/"},
      {"/photos/2007", 301, "/photos/2007/"},
      {"/photos/2007?template=index.tpl", 301,
       "/photos/2007/?template=index.tpl"},
      {"/photos/2009", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    httplib::Result result = client.Get(c.target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->get_header_value("Location"), c.location);
  }
  EXPECT_EQ(client.Get("/photos/2007/")->status, 200);
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
}

// The console host keeps sessions through a flood that `flood` sends to
// its port and process, serving `directory` (see test_support::
// Expect_Flood_Keeps_Sessions and Expect_Holder_Flood_Keeps_Sessions).
// With `small_store` its session store is small in every build (see
// test_support::Flood_Ini_Lines).
void Expect_Host_Keeps_Sessions_Through(
    bool accounts, bool small_store,
    const std::function<void(int port, pid_t pid,
                             const std::string& directory)>& flood) {
  const std::string directory = "/photos/2007/";
  Fake_Main_Server main;
  Module_Dir dir(accounts ? test_support::Flood_Security("/2007/") : "",
                 test_support::Flood_Ini_Lines(small_store));
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(main.Wait_For(1));
  flood(dir.Port(), child.Pid(), directory);
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
}

void Expect_Host_Keeps_Sessions(bool accounts, test_support::Flood_Kind kind) {
  Expect_Host_Keeps_Sessions_Through(
      accounts, test_support::Sanitized(),
      [&](int port, pid_t pid, const std::string& directory) {
        test_support::Expect_Flood_Keeps_Sessions(port, pid, accounts,
                                                  directory, kind);
      });
}

// It keeps them through a flood of pages without a cookie.
TEST(HotplugProcessTest, AFloodWithoutCookiesEndsNoOtherSession) {
  for (bool accounts : {false, true}) {
    SCOPED_TRACE(accounts ? "with accounts" : "without accounts");
    Expect_Host_Keeps_Sessions(accounts, test_support::Flood_Kind::kPages);
  }
}

// Mail takes one of the console host's three workers (see
// test_support::Expect_Mail_Leaves_Pages).
TEST(HotplugProcessTest, MailLeavesWorkersForPages) {
  Fake_Main_Server main;
  Module_Dir dir("", "",
                 " email_smtp_server=\"127.0.0.1\""
                 " email_sender_address=\"pelmor@example.org\"");
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(main.Wait_For(1));
  test_support::Expect_Mail_Leaves_Pages(dir.Port(), "/photos/2007/",
                                         "summer_1.jpg", 1);
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
}

// ... and through a flood of requests without a cookie that each open a
// session holding something: a selection, or a sign-in of another
// account.
TEST(HotplugProcessTest, AFloodOfSessionsNoBrowserKeptEndsNoOtherSession) {
  {
    SCOPED_TRACE("selections");
    Expect_Host_Keeps_Sessions(false, test_support::Flood_Kind::kSelections);
  }
  SCOPED_TRACE("sign-ins");
  Expect_Host_Keeps_Sessions(true, test_support::Flood_Kind::kSign_Ins);
}

// ... and through floods whose cookies come back, from another address or
// by another account, and through sign-ins whose requests are refused.
TEST(HotplugProcessTest, AFloodWhoseCookiesComeBackEndsOnlyItsOwnSessions) {
  using test_support::Holder_Flood;
  struct Case {
    const char* name;
    bool accounts;
    Holder_Flood kind;
  } cases[] = {
      {"large selections", false, Holder_Flood::kLarge_Selections},
      {"large selections, signed in", true, Holder_Flood::kLarge_Selections},
      {"sign-ins adding a picture", true, Holder_Flood::kSigned_Pictures},
      {"refused sign-ins", true, Holder_Flood::kRefused_Sign_Ins},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expect_Host_Keeps_Sessions_Through(
        c.accounts, true, [&](int port, pid_t, const std::string& directory) {
          test_support::Expect_Holder_Flood_Keeps_Sessions(port, c.accounts,
                                                           directory, c.kind);
        });
  }
}

TEST(HotplugProcessTest, LowerCaseQAndEndOfInputKeepItServingUntilStopped) {
  Fake_Main_Server main;
  Module_Dir dir;
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(main.Wait_For(1));
  child.Write("q");
  child.Close_Stdin();
  // Every byte was read, and the q did not end it.
  ASSERT_TRUE(child.Wait_For_Output("end of console input"));
  EXPECT_EQ(web::client::Get(dir.Url("/photos/2008/")).status, 200);
  EXPECT_EQ(main.Messages().size(), 1u);

  child.Signal(SIGTERM);
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
  std::vector<hotplug_test::Message> messages = main.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].pairs.at(1).second, "UNREGISTER");
  EXPECT_THAT(child.Stdout(), HasSubstr("SIGTERM received, stopping"));
  EXPECT_THAT(child.Stdout(), HasSubstr("Closing thumbnails ressources"));
}

// A pipe named like a picture beside 20 pictures, the walk on: the walk
// never waits on it and builds every other thumbnail, the pages answer
// without it, and Q stops the module.
TEST(HotplugProcessTest, APipeNamedLikeAPictureStallsNothing) {
  Fake_Main_Server main;
  Module_Dir dir;
  for (int k = 0; k < 20; ++k) {
    std::string name = "pictures/2007/p";
    name += std::to_string(k);
    name += ".jpg";
    hotplug_test::Write_Test_Jpeg(dir.Path() / name, 64, 48);
  }
  ASSERT_EQ(::mkfifo((dir.Path() / "pictures/2007/pipe.jpg").c_str(), 0644), 0);
  std::ofstream(dir.Path() / "pelmor.xml")
      << "<SERVER port=\"" << dir.Port() << "\" debug=\"true\">\n"
      << "<FILECATALOG mountedpoint=\"/\" root=\"./pictures\"/>\n"
      << "</SERVER>\n";
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(child.Wait_For_Output("type Q to stop the module"));
  // The walk records the directory once past all of its pictures.
  EXPECT_TRUE(child.Wait_For_Output("touch date for /2007"));
  web::client::Result page = web::client::Get(dir.Url("/photos/2007/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("p0.jpg"));
  EXPECT_THAT(page.body, Not(HasSubstr("pipe.jpg")));
  EXPECT_EQ(
      web::client::Get(dir.Url("/photos/2007/pipe.jpg?size=20000")).status,
      404);
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
}

TEST(HotplugProcessTest, UnreachableMainServerGivesAnErrorLineAndServes) {
  Module_Dir dir;
  std::string nobody = std::to_string(hotplug_test::Free_Port());
  Child_Process child(dir.Path(), {"127.0.0.1", "photos", nobody});
  ASSERT_TRUE(child.Wait_For_Output(
      "ERROR - [Hotplug_Pelmor] REGISTER not delivered, the main server was "
      "not reached"));
  web::client::Result page = web::client::Get(dir.Url("/photos/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("2007"));
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
  EXPECT_THAT(child.Stdout(), HasSubstr("ERROR - [Hotplug_Pelmor] UNREGISTER "
                                        "not delivered"));
}

// With debug off (as the file sets it), an error page tells no path on disk
// and nothing of the program; the console still writes every line, each
// error with its stack as raw addresses, none resolved to names.
TEST(HotplugProcessTest, ErrorPagesTellNothingOfTheServer) {
  Fake_Main_Server main;
  Module_Dir dir;
  test_support::Make_Error_Tree(dir.Path() / "pictures");
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(main.Wait_For(1));
  for (const test_support::Error_Request& request :
       test_support::Error_Requests()) {
    SCOPED_TRACE(request.what);
    web::client::Result page =
        web::client::Get(dir.Url("/photos" + request.target));
    test_support::Expect_Error_Page(request, page.status, page.body,
                                    dir.Path().string());
  }
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
  const std::string console = child.Stdout();
  EXPECT_THAT(console, HasSubstr("DEBUG - Using Translation=>/errors/<="));
  EXPECT_THAT(console, HasSubstr("Exception name: TARSEL.JPEG_EXCEPTION"));
  EXPECT_THAT(console,
              testing::ContainsRegex("Call stack traceback locations:\n"
                                     "hotplug_pelmor\\+0x[0-9a-f]+ "));
  EXPECT_THAT(console, Not(HasSubstr(".cc:")));
}

// Refusals and misses are told as such (see
// test_support::Expect_Refusals_And_Misses), and the console writes the
// error lines of the errors a client causes at will once a minute per kind.
TEST(HotplugProcessTest, RefusalsAndMissesAreToldAsSuch) {
  Fake_Main_Server main;
  Module_Dir dir(test_support::kRestricted_Security);
  test_support::Make_Error_Tree(dir.Path() / "pictures");
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(main.Wait_For(1));
  test_support::Expect_Refusals_And_Misses(dir.Port(), "/photos");
  const std::string cookie = test_support::Sign_In(dir.Port(), "/photos/");
  for (int i = 0; i < 20; ++i) {
    const std::string answer = test_support::Exchange(
        dir.Port(),
        test_support::Get_Request("/photos/errors/missing.jpg",
                                  "Cookie: AWS=" + cookie + "\r\n"));
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 404 ");
  }
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
  const std::string console = child.Stdout();
  std::size_t lines = 0;
  for (std::size_t at = console.find("ERROR - VEK.SERVER.IMAGE_NOT_FOUND: ");
       at != std::string::npos;
       at = console.find("ERROR - VEK.SERVER.IMAGE_NOT_FOUND: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << console;  // the first, and the count at the stop
  EXPECT_THAT(console,
              HasSubstr("ERROR - VEK.SERVER.IMAGE_NOT_FOUND: "
                        "vek-server:321 - 19 more in the last minute"));
}

// The resident size of the process, in KiB; -1 when it cannot be read.
long Resident_KiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string field;
  while (status >> field) {
    if (field == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// An error that the program did not expect (a size of 0, a broken JPEG
// header) costs little memory: without debug no call stack is resolved to
// names, which would keep tables of tens of MB until the process ends.
TEST(HotplugProcessTest, AnErrorCostsLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the sanitizers the resident size is mostly their "
                  "shadow memory; the Release build runs this";
#endif
  Fake_Main_Server main;
  Module_Dir dir;
  test_support::Make_Error_Tree(dir.Path() / "pictures");
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(main.Wait_For(1));
  // Each connection thread serves pages and thumbnails first, so that what
  // they need once is counted before; an error would already resolve.
  for (int round = 0; round < 6; ++round) {
    EXPECT_EQ(web::client::Get(dir.Url("/photos/2007/summer_1.jpg?size=" +
                                       std::to_string(20000 + round)))
                  .status,
              200);
    EXPECT_EQ(web::client::Get(dir.Url("/photos/errors/")).status, 200);
  }
  const long before = Resident_KiB(child.Pid());
  ASSERT_GT(before, 0);
  for (int round = 0; round < 3; ++round) {
    for (const char* target : {"/photos/2007/summer_1.jpg?size=0",
                               "/photos/errors/broken.jpg"
                               "?size=20000"}) {
      SCOPED_TRACE(target);
      EXPECT_NE(web::client::Get(dir.Url(target)).status, 200);
    }
  }
  const long after = Resident_KiB(child.Pid());
  EXPECT_LT(after - before, 10 * 1024) << before << " KiB before";
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
  EXPECT_THAT(child.Stdout(),
              HasSubstr("Exception name: TARSEL.JPEG_EXCEPTION"));
}

// A pseudo-terminal whose slave side is the child's standard input.
class Pseudo_Terminal {
 public:
  Pseudo_Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open the terminal");
  }
  ~Pseudo_Terminal() {
    ::close(slave_);
    ::close(master_);
  }
  int Slave() const { return slave_; }
  void Type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }
  tcflag_t Local_Modes() const {
    termios modes{};
    ::tcgetattr(slave_, &modes);
    return modes.c_lflag;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(HotplugProcessTest, TerminalKeysNeedNoEnterAndTheTerminalIsRestored) {
  enum class End { Q_Key, Sigint, Sigquit, Sigusr2, Sigalrm };
  // SIGQUIT would otherwise leave a core file.
  rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (End end :
       {End::Q_Key, End::Sigint, End::Sigquit, End::Sigusr2, End::Sigalrm}) {
    SCOPED_TRACE(static_cast<int>(end));
    Fake_Main_Server main;
    Module_Dir dir;
    Pseudo_Terminal terminal;
    const tcflag_t before = terminal.Local_Modes();
    ASSERT_TRUE(before & ICANON);
    ASSERT_TRUE(before & ECHO);
    Child_Process child(dir.Path(),
                        {"127.0.0.1", "photos", std::to_string(main.Port())},
                        terminal.Slave());
    // Written once the terminal is in key mode.
    ASSERT_TRUE(child.Wait_For_Output("type Q to stop the module"));
    EXPECT_FALSE(terminal.Local_Modes() & ICANON);
    EXPECT_FALSE(terminal.Local_Modes() & ECHO);
    std::optional<int> status;
    switch (end) {
      case End::Q_Key:
        // No Enter follows: in line mode this Q would never arrive.
        terminal.Type("q\x1bOQQ");
        status = child.Wait_Exit();
        EXPECT_TRUE(Exited_With(status, 0));
        EXPECT_EQ(main.Messages().size(), 2u);
        break;
      case End::Sigint:
        child.Signal(SIGINT);
        status = child.Wait_Exit();
        EXPECT_TRUE(Exited_With(status, 0));
        EXPECT_EQ(main.Messages().size(), 2u);
        break;
      case End::Sigquit:
      case End::Sigusr2:
      case End::Sigalrm: {
        // Signals that end the process by their default action.
        const int signal_number = end == End::Sigquit   ? SIGQUIT
                                  : end == End::Sigusr2 ? SIGUSR2
                                                        : SIGALRM;
        child.Signal(signal_number);
        status = child.Wait_Exit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number);
        break;
      }
    }
    EXPECT_EQ(terminal.Local_Modes(), before);
  }
}

// A stop signal that arrives while "REGISTER" is still under way is acted
// on as soon as the start-up is done; a second one ends the program at once.
TEST(HotplugProcessTest, StopSignalsCountDuringStartUp) {
  struct Case {
    const char* name;
    int first, second;  // second 0: none
  } cases[] = {{"one SIGTERM", SIGTERM, 0},
               {"one SIGINT", SIGINT, 0},
               {"two SIGINTs", SIGINT, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_Main_Server main;
    main.Hold();
    Module_Dir dir;
    Child_Process child(dir.Path(),
                        {"127.0.0.1", "photos", std::to_string(main.Port())});
    // "REGISTER" has arrived and waits for its answer.
    ASSERT_TRUE(main.Wait_For(1));
    child.Signal(c.first);
    ASSERT_TRUE(child.Wait_For_Output(" received, stopping"));
    if (c.second != 0) {
      child.Signal(c.second);
      std::optional<int> status = child.Wait_Exit();
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.second);
      EXPECT_EQ(main.Messages().size(), 1u);
      continue;
    }
    main.Release();
    EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
    ASSERT_EQ(main.Messages().size(), 2u);
    EXPECT_EQ(main.Messages()[1].pairs.at(1).second, "UNREGISTER");
    EXPECT_THAT(child.Stdout(), HasSubstr("Closing thumbnails ressources"));
  }
}

// Q ends the program within its bound even while a client holds a request
// that never ends.
TEST(HotplugProcessTest, QEndsWhileAClientDribbles) {
  Fake_Main_Server main;
  Module_Dir dir;
  Child_Process child(dir.Path(),
                      {"127.0.0.1", "photos", std::to_string(main.Port())});
  ASSERT_TRUE(child.Wait_For_Output("type Q to stop the module"));
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(dir.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
      0);
  const std::string part = "GET /photos/ HTTP/1.1\r\nHost: h\r\nX-Slow: a";
  ASSERT_EQ(::send(client, part.data(), part.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(part.size()));
  const auto start = std::chrono::steady_clock::now();
  child.Write("Q");
  EXPECT_TRUE(Exited_With(child.Wait_Exit(), 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            hotplug_pelmor::kStop_Bound);
  ::close(client);
}

}  // namespace
