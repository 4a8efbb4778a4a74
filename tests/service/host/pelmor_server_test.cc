// The service program run as a process under the test's notify socket. The
// program works in its own file's directory, so each test runs a copy of it
// in a fresh directory, started from another one that holds the web
// library's ini file (which keeps the server on 127.0.0.1).

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "catalog/dbm_storage.h"
#include "jpeg/tarsel.h"
#include "support/error_requests.h"
#include "support/file_size_limit.h"
#include "support/flood.h"
#include "support/mail_share_check.h"
#include "tests/service/test_support.h"
#include "web/client.h"
#include "web/digest.h"
#include "web/session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win32_test::Child;
using win32_test::Notify_Socket;
using win32_test::Read_Text;
using win32_test::Temp_Dir;
using win32_test::Write_Text;

constexpr char kReady[] = "READY=1\nSTATUS=RUNNING";
constexpr char kStopped[] = "STOPPING=1\nSTATUS=STOPPED";

// A TCP socket bound to 127.0.0.1 on port (0: a port of the system's
// choice), listening when asked; Port() is 0 when the port was taken. One
// thread only.
class Local_Port {
 public:
  explicit Local_Port(bool listen, int port = 0) {
    socket_ = base::Unique_Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    if (::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), length) !=
            0 ||
        (listen && ::listen(socket_.Get(), 1) != 0) ||
        ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  int Port() const { return port_; }

 private:
  base::Unique_Fd socket_;
  int port_ = 0;
};

// A port that was free a moment ago, for a service to listen on later.
// Taken below the system's range of ephemeral ports (from 32768 by
// default), where the client sockets of tests running beside this one
// cannot take it in the meantime, as one of the system's choice could be.
int Free_Port() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32767);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = Local_Port(false, ports(random)).Port();
    if (port != 0) return port;
  }
  return Local_Port(false).Port();
}

// A directory with a copy of the program, its pictures and thumbnail
// directories, and a start directory beside it. One thread only.
class Site {
 public:
  Site() {
    fs::create_directories(Bin() + "/pictures/Trips");
    fs::create_directories(Bin() + "/thumbs");
    fs::create_directories(Start());
    fs::copy_file(PELMOR_SERVER, Program());
    Write_Text(Start() + "/aws.ini", "Server_Host 127.0.0.1\n");
  }

  std::string Bin() const { return dir_.Path() + "/bin"; }
  std::string Start() const { return dir_.Path() + "/start"; }
  std::string Program() const { return Bin() + "/pelmor_server"; }
  std::string Log_File() const { return Bin() + "/pelmor.service.log"; }

  // pelmor.xml with relative paths, which must be taken against Bin().
  // body: more elements of SERVER.
  void Configure(int port, int connections = 2, bool debug = false,
                 const std::string& body = "",
                 const std::string& attributes = "") const {
    Write_Text(Bin() + "/pelmor.xml",
               "<SERVER port=\"" + std::to_string(port) +
                   "\" child_processes=\"" + std::to_string(connections) +
                   "\" rootpoint=\"./\" thumbnail_directory=\"./thumbs\" "
                   "debug=\"" +
                   (debug ? "true" : "false") + "\"" + attributes +
                   ">\n"
                   "  <FILECATALOG mountedpoint=\"/\" root=\"./pictures\"/>\n" +
                   body + "</SERVER>\n");
  }

  std::vector<std::string> Start_Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Start())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 private:
  Temp_Dir dir_;
};

// Asks for `path` until the server answers. Between tries it waits a
// little for a report, which would mean the service ended instead.
std::optional<web::client::Result> Get_When_Serving(int port,
                                                    const std::string& path,
                                                    Notify_Socket& socket) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  while (std::chrono::steady_clock::now() < deadline) {
    web::client::Result result = web::client::Get(url);
    if (result.status != 0) return result;
    if (auto report = socket.Receive(50ms)) {
      ADD_FAILURE() << "reported while starting: " << *report;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Position of `line` (a whole line) in `text` from `from`, npos if none.
std::size_t Find_Line(const std::string& text, const std::string& line,
                      std::size_t from = 0) {
  std::size_t at = from;
  while ((at = text.find(line + "\n", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == ' ') return at;
    ++at;
  }
  return std::string::npos;
}

TEST(PelmorServerTest, OutsideTheServiceManagerItEndsAtOnce) {
  Site site;
  site.Configure(Free_Port());
  Child child({site.Program()}, {{"NOTIFY_SOCKET", std::nullopt}},
              site.Start());
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Output(),
            "pelmor_server: the service manager must start this program (no "
            "notify socket in NOTIFY_SOCKET); to run it from a shell, use "
            "tools/service_runner.py\n");
  EXPECT_FALSE(fs::exists(site.Log_File()));
  EXPECT_EQ(site.Start_Files(), std::vector<std::string>{"aws.ini"});
}

// Two runs in one directory: the log grows, and the configuration's debug
// switch decides whether the request lines are written.
TEST(PelmorServerTest, ServesAppendsToItsLogAndStopsOnRequest) {
  Site site;
  const std::string earlier = "(1-1-2000 0:0) INFO - an earlier run\n";
  Write_Text(site.Log_File(), earlier);
  std::string before = earlier;
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    const int port = Free_Port();
    site.Configure(port, 2, debug);
    Notify_Socket socket;
    ASSERT_TRUE(socket.Valid());
    Child child({site.Program()}, {{"NOTIFY_SOCKET", socket.Name()}},
                site.Start());
    ASSERT_EQ(socket.Receive(30s), kReady) << child.Output();

    auto page = Get_When_Serving(port, "/", socket);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Trips"), std::string::npos) << page->body;

    child.Signal(SIGUSR1);
    EXPECT_EQ(socket.Receive(), kReady);

    auto stop_asked = std::chrono::steady_clock::now();
    child.Signal(SIGTERM);
    EXPECT_EQ(socket.Receive(5s), kStopped);
    EXPECT_EQ(child.Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, 5s);
    EXPECT_EQ(child.Output(), "");
    // The stop is reported once.
    EXPECT_EQ(socket.Pending(), std::vector<std::string>{});

    const std::string log = Read_Text(site.Log_File());
    ASSERT_EQ(log.compare(0, before.size(), before), 0) << log;
    const std::string run = log.substr(before.size());
    std::size_t reading =
        Find_Line(run, "DEBUG - Reading config file pelmor.xml ...");
    std::size_t read =
        Find_Line(run, "DEBUG - config file successfully read !");
    std::size_t dump = Find_Line(run, "INFO - Dumping Config Info");
    std::size_t starting =
        Find_Line(run, "INFO - [Service-Main] starting service");
    std::size_t banner =
        Find_Line(run, "INFO - Pelmor Version : 0.6.21----------  Port  " +
                           std::to_string(port));
    std::size_t stopping =
        Find_Line(run, "INFO - [Service-Main] stopping service");
    EXPECT_LT(reading, read) << run;
    EXPECT_LT(read, dump) << run;
    EXPECT_LT(dump, starting) << run;
    // The banner is the line right after the start line.
    EXPECT_EQ(run.rfind('\n', banner), run.find('\n', starting)) << run;
    EXPECT_LT(banner, stopping) << run;
    ASSERT_NE(stopping, std::string::npos) << run;
    const std::string after_start = run.substr(starting);
    if (debug) {
      EXPECT_NE(after_start.find("DEBUG - request time : "), std::string::npos)
          << run;
    } else {
      EXPECT_EQ(after_start.find("DEBUG - "), std::string::npos) << run;
    }
    before = log;

    EXPECT_NE(Read_Text(site.Bin() + "/Pelmor-access.log")
                  .find("\"GET / HTTP/1.1\" 200"),
              std::string::npos);
    EXPECT_EQ(site.Start_Files(), std::vector<std::string>{"aws.ini"});
  }
}

// The service of a site run under a notify socket of its own. Start and
// Start_Serving report failures through gtest (ASSERT_NO_FATAL_FAILURE).
struct Service {
  Notify_Socket socket;
  std::optional<Child> child;

  // Starts it and waits for its ready report, `ready`, with no file of its
  // allowed to grow past `limit` bytes when one is given (the limit passes
  // to the child, not kept by the test).
  void Start(const Site& site, std::optional<std::size_t> limit = std::nullopt,
             const std::string& ready = kReady) {
    ASSERT_TRUE(socket.Valid());
    {
      std::optional<test_support::Scoped_File_Size_Limit> scoped;
      if (limit) scoped.emplace(*limit);
      child.emplace(
          std::vector<std::string>{site.Program()},
          std::vector<std::pair<std::string, std::optional<std::string>>>{
              {"NOTIFY_SOCKET", socket.Name()}},
          site.Start());
    }
    ASSERT_EQ(socket.Receive(30s), ready) << child->Output();
  }

  // Starts it and waits until it serves on `port`.
  void Start_Serving(const Site& site, int port,
                     const std::string& ready = kReady) {
    ASSERT_NO_FATAL_FAILURE(Start(site, std::nullopt, ready));
    ASSERT_TRUE(Get_When_Serving(port, "/", socket));
  }

  // Asks it to stop: it reports the stop and ends well.
  void Stop() {
    child->Signal(SIGTERM);
    EXPECT_EQ(socket.Receive(10s), kStopped);
    EXPECT_EQ(child->Wait(10s), 0);
  }
};

// A write past the file-size limit fails like one on a full disk: the log
// file is at the limit, so every line fails, and the service goes on.
TEST(PelmorServerTest, AFileSizeLimitDoesNotEndIt) {
  constexpr std::size_t kLimit = 1 << 20;
  Site site;
  const int port = Free_Port();
  site.Configure(port, 2, true);
  Write_Text(site.Log_File(), std::string(kLimit, '.'));
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start(site, kLimit));
  for (int request = 0; request < 3; ++request) {
    auto page = Get_When_Serving(port, "/", service.socket);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
  service.Stop();
  EXPECT_EQ(fs::file_size(site.Log_File()), kLimit);
}

// A picture of width x height, dated an hour back (the thumbnail of a
// picture written lately is not stored).
void Write_Picture(const std::string& path, long width, long height) {
  tarsel::Jpeg_File_Encoder encoder =
      tarsel::Create_Jpeg(path, width, height, tarsel::Jpeg_Type::RVB);
  std::vector<tarsel::Byte> row(static_cast<std::size_t>(width * 3));
  for (long line = 0; line < height; ++line) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      row[k] = static_cast<tarsel::Byte>((k + line * 5) % 256);
    }
    tarsel::Write_Line(encoder, row);
  }
  tarsel::Close_Jpeg(encoder);
  fs::last_write_time(path,
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
}

int Lines_With(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, text.find('\n', at))) {
    ++count;
  }
  return count;
}

// The thumbnail databases are a cache: a damaged one (garbage in its first
// page, cut to 100 bytes) is set aside with one error line and made anew,
// and a first start on a full disk (here: no file may grow past 32 KB)
// makes none and stores nothing. The service starts and serves either way.
TEST(PelmorServerTest, ADamagedDatabaseOrAFullDiskDoesNotStopTheStart) {
  const auto garbage_page = [](const std::string& file) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out << std::string(4096, 'g');
  };
  struct Case {
    const char* file;  // the damaged one, none on a full disk
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"thumbnails_ 20000.db", garbage_page},
      {"Directories_date.db", garbage_page},
      {"thumbnails_ 600000.db",
       [](const std::string& file) { fs::resize_file(file, 100); }},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::string file = c.file;
    SCOPED_TRACE(file.empty() ? "full disk" : file);
    Site site;
    const int port = Free_Port();
    site.Configure(port);
    Write_Picture(site.Bin() + "/pictures/Trips/a.jpg", 320, 240);
    const std::string database = "./thumbs/" + file;
    if (!file.empty()) {
      {
        vek::dbmstorage::File_Type stored;
        stored.Open(site.Bin() + "/thumbs/" + file, false);
        stored.Store("/Trips/a.jpg", std::string(5000, 'x'));
      }
      c.spoil(site.Bin() + "/thumbs/" + file);
    }
    Service service;
    ASSERT_NO_FATAL_FAILURE(
        service.Start(site, file.empty() ? std::optional<std::size_t>(32 << 10)
                                         : std::nullopt));
    for (int request = 0; request < 2; ++request) {
      auto thumbnail =
          Get_When_Serving(port, "/Trips/a.jpg?size=20000", service.socket);
      ASSERT_TRUE(thumbnail);
      EXPECT_EQ(thumbnail->status, 200);
      EXPECT_EQ(thumbnail->body.substr(0, 2), "\xff\xd8");
    }
    service.Stop();
    const std::string log = Read_Text(site.Log_File());
    if (file.empty()) {
      EXPECT_EQ(Lines_With(log,
                           "cannot be opened (no room for a new file (File "
                           "too large, errno 27)): served empty"),
                11)
          << log;
      for (const auto& entry : fs::directory_iterator(site.Bin() + "/thumbs")) {
        EXPECT_EQ(entry.file_size(), 0u) << entry.path();
      }
    } else {
      EXPECT_EQ(Lines_With(log, "cannot be opened ("), 1) << log;
      EXPECT_NE(log.find("ERROR - [DBMStorage] database " + database +
                         " cannot be opened ("),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("): moved to " + database +
                         ".broken and created anew, its keys lost\n"),
                std::string::npos)
          << log;
      EXPECT_TRUE(fs::exists(site.Bin() + "/thumbs/" + file + ".broken"));
    }
  }
}

// With debug off an error page tells no path on disk and nothing of the
// program, and its log line no routine name; with debug on the page tells
// the exception and its stack.
TEST(PelmorServerTest, ErrorPagesTellTheExceptionOnlyWithDebug) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    Site site;
    test_support::Make_Error_Tree(site.Bin() + "/pictures");
    const int port = Free_Port();
    site.Configure(port, 2, debug);
    Service service;
    ASSERT_NO_FATAL_FAILURE(service.Start(site));
    for (const test_support::Error_Request& request :
         test_support::Error_Requests()) {
      SCOPED_TRACE(request.what);
      auto page = Get_When_Serving(port, request.target, service.socket);
      ASSERT_TRUE(page);
      if (!debug) {
        test_support::Expect_Error_Page(request, page->status, page->body,
                                        site.Bin());
      } else {
        EXPECT_EQ(page->status, request.status);
        EXPECT_EQ(page->body.rfind("<H1>ERROR Report : " + request.message +
                                       "</H1><BR/><HR/>Exception name: ",
                                   0),
                  0u)
            << page->body;
        EXPECT_NE(page->body.find("\nCall stack traceback locations:\n0x"),
                  std::string::npos);
        EXPECT_NE(page->body.find(" in "), std::string::npos);
      }
    }
    service.Stop();
    const std::string log = Read_Text(site.Log_File());
    if (!debug) {
      EXPECT_NE(Find_Line(log,
                          "ERROR - VEK.SERVER.IMAGE_NOT_FOUND: "
                          "vek-server:321"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("Call stack traceback locations:\npelmor_server+0x"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find(".cc:"), std::string::npos) << log;
    }
  }
}

// Refusals and misses are told as such (see
// test_support::Expect_Refusals_And_Misses).
TEST(PelmorServerTest, RefusalsAndMissesAreToldAsSuch) {
  Site site;
  test_support::Make_Error_Tree(site.Bin() + "/pictures");
  const int port = Free_Port();
  site.Configure(port, 2, false, test_support::kRestricted_Security);
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start_Serving(site, port));
  test_support::Expect_Refusals_And_Misses(port, "");
  service.Stop();
}

// A thousand requests of each error that any client can cause at will add
// a few lines to the service log: the first of each kind, with its stack
// where it has one, and at the stop the count of the rest. Faults of the
// server are not among them.
TEST(PelmorServerTest, ErrorsAClientCausesAtWillKeepTheLogSmall) {
  Site site;
  test_support::Make_Error_Tree(site.Bin() + "/pictures");
  const int port = Free_Port();
  // Without the prefetch walk, whose lines are its own.
  Write_Text(site.Bin() + "/pelmor.xml",
             "<SERVER port=\"" + std::to_string(port) +
                 "\" child_processes=\"4\" rootpoint=\"./\" "
                 "thumbnail_directory=\"./thumbs\" debug=\"false\" "
                 "prefetch_thumbnails=\"false\">\n"
                 "  <FILECATALOG mountedpoint=\"/\" root=\"./pictures\"/>\n"
                 "</SERVER>\n");
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start_Serving(site, port));
  const std::size_t before = Read_Text(site.Log_File()).size();
  constexpr std::size_t kEach = 1000;
  std::size_t requests = 0;
  for (const test_support::Error_Request& request :
       test_support::Error_Requests()) {
    SCOPED_TRACE(request.what);
    const std::map<int, std::size_t> statuses =
        test_support::Flood(port, request.target, kEach);
    EXPECT_EQ(statuses, (std::map<int, std::size_t>{{request.status, kEach}}));
    requests += kEach;
  }
  service.Stop();
  const std::string log = Read_Text(site.Log_File());
  const std::string added = log.substr(before);
  std::cout << requests << " error requests added " << added.size()
            << " bytes to the service log\n";
  EXPECT_LT(added.size(), 8u * 1024) << added;
  EXPECT_NE(added.find("Exception name: TARSEL.JPEG_EXCEPTION"),
            std::string::npos)
      << added;
  EXPECT_NE(Find_Line(added,
                      "ERROR - VEK.SERVER.IMAGE_NOT_FOUND: "
                      "vek-server:321 - 3999 more in the last minute"),
            std::string::npos)
      << added;
}

TEST(PelmorServerTest, AStopDuringStartUpEndsCleanly) {
  Site site;
  site.Configure(Free_Port());
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start(site));
  service.Stop();
  const std::string log = Read_Text(site.Log_File());
  EXPECT_NE(Find_Line(log, "INFO - [Service-Main] stopping service"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// Clients that hold connections open (one sending its request head a byte
// at a time and never ending it, one silent) do not hold up the stop.
TEST(PelmorServerTest, AStopEndsWhileClientsHoldConnections) {
  Site site;
  const int port = Free_Port();
  site.Configure(port);
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start_Serving(site, port));
  std::vector<base::Unique_Fd> clients;
  for (const std::string& sent :
       {std::string("GET / HTTP/1.1\r\nHost: h"), std::string()}) {
    base::Unique_Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&address),
                        sizeof address),
              0);
    if (!sent.empty()) {
      ASSERT_EQ(::send(client.Get(), sent.data(), sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(sent.size()));
    }
    clients.push_back(std::move(client));
  }
  auto stop_asked = std::chrono::steady_clock::now();
  service.Stop();
  // The web server's stop grace and two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, 7s);
}

TEST(PelmorServerTest, AFailedStartIsWrittenAndReportedStoppedWithItsReason) {
  // Running is never reported before the failure, and the stop once, its
  // status the reason in words: what failed, the file, the system's reason.
  struct Case {
    const char* name;
    bool in_log;         // the error line went to the log file
    const char* error;   // in the error line
    std::string status;  // the stopped report's status begins so
  } cases[] = {
      {"broken configuration", true, "SAX.PARSE_ERROR",
       "the configuration file pelmor.xml could not be read: pelmor.xml:1:"},
      {"bad number", true, "CONSTRAINT_ERROR",
       "the configuration file pelmor.xml could not be read: port: \"80a\" is "
       "not an integer text"},
      {"no connections", true, "CONSTRAINT_ERROR",
       "the web server could not start: port and child_processes in "
       "pelmor.xml must each be at least 1"},
      {"port in use", true, "WEB.SERVER.SERVER_ERROR",
       "the web server could not start: web-server: Pelmor cannot listen on "
       "127.0.0.1:"},
      {"no thumbnail directory", true, "VEK.DBMSTORAGE.",
       "the thumbnail database could not be opened: \"./thumbs/thumbnails_ "
       "600000.db\": No such file or directory"},
      {"bad ini file", true, "WEB.CONFIG.CONFIG_ERROR",
       "the .ini files could not be read: web-config: "},
      {"log file unusable", false, "\"pelmor.service.log\": Is a directory",
       "the log file could not be opened: \"pelmor.service.log\": Is a "
       "directory"},
      // Accounts that would open the site stop the start.
      {"an account without a password", true, "VEK.CONFIG.ACCOUNT_REFUSED",
       "the configuration file pelmor.xml is refused: pelmor.xml line 4: "
       "user guest has no password"},
      {"an account without a name", true, "VEK.CONFIG.ACCOUNT_REFUSED",
       "the configuration file pelmor.xml is refused: pelmor.xml line 4: a "
       "USER without a name is refused"},
      {"two accounts of one name", true, "VEK.CONFIG.ACCOUNT_REFUSED",
       "the configuration file pelmor.xml is refused: pelmor.xml line 6: "
       "user guest is defined a second time (first at line 4)"},
      {"an allow expression that does not compile", true,
       "VEK.CONFIG.ACCOUNT_REFUSED",
       "the configuration file pelmor.xml is refused: pelmor.xml line 4: "
       "user guest: the allow expression \"^(/x\" does not compile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    Site site;
    Local_Port taken(true);
    ASSERT_NE(taken.Port(), 0);
    site.Configure(Free_Port());
    if (name == "broken configuration") {
      Write_Text(site.Bin() + "/pelmor.xml", "<SERVER port=\"1\"");
    } else if (name == "bad number") {
      Write_Text(site.Bin() + "/pelmor.xml", "<SERVER port=\"80a\"/>");
    } else if (name == "no connections") {
      site.Configure(Free_Port(), 0);
    } else if (name == "port in use") {
      site.Configure(taken.Port());
    } else if (name == "no thumbnail directory") {
      fs::remove(site.Bin() + "/thumbs");
    } else if (name == "bad ini file") {
      Write_Text(site.Start() + "/aws.ini", "Server_Port many\n");
    } else if (name == "an account without a password") {
      site.Configure(taken.Port(), 2, false,
                     "  <SECURITY>\n    <USER name=\"guest\" "
                     "pasword=\"secret\" allow=\"^/\"/>\n  </SECURITY>\n");
    } else if (name == "an account without a name") {
      site.Configure(taken.Port(), 2, false,
                     "  <SECURITY>\n    <USER password=\"secret\"/>\n"
                     "  </SECURITY>\n");
    } else if (name == "two accounts of one name") {
      site.Configure(taken.Port(), 2, false,
                     "  <SECURITY>\n"
                     "    <USER name=\"guest\" password=\"secret\"/>\n"
                     "    <USER name=\"low\" password=\"secret\"/>\n"
                     "    <USER name=\"guest\" password=\"other\"/>\n"
                     "  </SECURITY>\n");
    } else if (name == "an allow expression that does not compile") {
      site.Configure(taken.Port(), 2, false,
                     "  <SECURITY>\n    <USER name=\"guest\" "
                     "password=\"secret\" allow=\"/Garden/,^(/x\"/>\n"
                     "  </SECURITY>\n");
    } else {
      fs::create_directory(site.Log_File());
    }
    Notify_Socket socket;
    ASSERT_TRUE(socket.Valid());
    Child child({site.Program()}, {{"NOTIFY_SOCKET", socket.Name()}},
                site.Start());
    const std::string stopped = socket.Receive(30s).value_or("(nothing)");
    const std::string prefix = "STOPPING=1\nSTATUS=" + c.status;
    EXPECT_EQ(stopped.substr(0, prefix.size()), prefix) << stopped;
    EXPECT_EQ(stopped.find('\n', prefix.size()), std::string::npos) << stopped;
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_EQ(socket.Pending(), std::vector<std::string>{});
    const std::string text =
        c.in_log ? Read_Text(site.Log_File()) : child.Output();
    // The error line begins with the same reason.
    std::size_t line = text.find("ERROR - [Service-Main] service failed: " +
                                 stopped.substr(std::strlen("STOPPING=1\n"
                                                            "STATUS=")));
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find(c.error, line), std::string::npos) << text;
    const std::string reason =
        stopped.substr(std::strlen("STOPPING=1\nSTATUS="));
    // The reason once in the log, and last on standard error, which the
    // service manager's journal keeps.
    const std::string console =
        "pelmor_server: service failed: " + reason + "\n";
    if (c.in_log) {
      EXPECT_EQ(Lines_With(text, reason), 1) << text;
    }
    EXPECT_THAT(child.Output(), testing::EndsWith(console));
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

// Mistakes in pelmor.xml are told at start, each on a warning line of the
// log and of standard error (the service manager's journal), and the
// service starts as before, its ready report saying how many there were,
// also when asked again.
TEST(PelmorServerTest, WarnsOfUnknownNamesAndMissingRootsAndServes) {
  Site site;
  const int port = Free_Port();
  Write_Text(site.Bin() + "/pelmor.xml",
             "<SERVER port=\"" + std::to_string(port) +
                 "\" prot=\"8080\" thumbnail_directory=\"./thumbs\">\n"
                 "  <FILECATALOG mountedpoint=\"/\" root=\"./pictures\"/>\n"
                 "  <FILECATALOG mountedpoint=\"/gone\" root=\"./gone\"/>\n"
                 "  <SECURTY/>\n"
                 "</SERVER>\n");
  const std::string ready =
      "READY=1\nSTATUS=running; 3 configuration warnings, see "
      "pelmor.service.log";
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start_Serving(site, port, ready));
  service.child->Signal(SIGUSR1);
  EXPECT_EQ(service.socket.Receive(), ready);
  service.Stop();
  const std::string text = Read_Text(site.Log_File());
  const char* warnings[] = {
      "pelmor.xml line 1: unknown attribute prot of SERVER is ignored",
      "pelmor.xml line 4: unknown element SECURTY is ignored, with its "
      "attributes",
      "the root \"./gone\" of the catalogue mounted at /gone cannot be used "
      "(No such file or directory): it shows nothing"};
  std::string console;
  for (const char* warning : warnings) {
    EXPECT_NE(
        Find_Line(text, std::string("INFO - [VEK.Config] warning: ") + warning),
        std::string::npos)
        << warning << "\n"
        << text;
    console += std::string("pelmor_server: warning: ") + warning + "\n";
  }
  EXPECT_EQ(service.child->Output(), console);
  EXPECT_EQ(text.find("./pictures\" of"), std::string::npos) << text;
}

// One warning is told as one.
TEST(PelmorServerTest, OneWarningIsToldInTheReadyReport) {
  Site site;
  const int port = Free_Port();
  site.Configure(port, 2, false, "", " prot=\"8080\"");
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start_Serving(
      site, port,
      "READY=1\nSTATUS=running; 1 configuration warning, see "
      "pelmor.service.log"));
  service.Stop();
}

// The service host keeps sessions through a flood that `flood` sends to
// its port and process, serving `directory` (see test_support::
// Expect_Flood_Keeps_Sessions and Expect_Holder_Flood_Keeps_Sessions).
// With `small_store` its session store is small in every build (see
// test_support::Flood_Ini_Lines).
void Expect_Host_Keeps_Sessions_Through(
    bool accounts, bool small_store,
    const std::function<void(int port, pid_t pid,
                             const std::string& directory)>& flood) {
  const std::string directory = "/Trips/";
  Site site;
  const int port = Free_Port();
  site.Configure(port, 4, false,
                 accounts ? test_support::Flood_Security(directory) : "");
  Write_Text(
      site.Start() + "/aws.ini",
      "Server_Host 127.0.0.1\n" + test_support::Flood_Ini_Lines(small_store));
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start_Serving(site, port));
  flood(port, service.child->Pid(), directory);
  service.Stop();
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
TEST(PelmorServerTest, AFloodWithoutCookiesEndsNoOtherSession) {
  for (bool accounts : {false, true}) {
    SCOPED_TRACE(accounts ? "with accounts" : "without accounts");
    Expect_Host_Keeps_Sessions(accounts, test_support::Flood_Kind::kPages);
  }
}

// Mail takes two of the service's six workers (see
// test_support::Expect_Mail_Leaves_Pages).
TEST(PelmorServerTest, MailLeavesWorkersForPages) {
  Site site;
  const int port = Free_Port();
  site.Configure(port, 6, false, "",
                 " email_smtp_server=\"127.0.0.1\""
                 " email_sender_address=\"pelmor@example.org\"");
  Write_Picture(site.Bin() + "/pictures/Trips/a.jpg", 64, 48);
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start_Serving(site, port));
  test_support::Expect_Mail_Leaves_Pages(port, "/Trips/", "a.jpg", 2);
  service.Stop();
}

// ... and through a flood of requests without a cookie that each open a
// session holding something: a selection, or a sign-in of another
// account.
TEST(PelmorServerTest, AFloodOfSessionsNoBrowserKeptEndsNoOtherSession) {
  {
    SCOPED_TRACE("selections");
    Expect_Host_Keeps_Sessions(false, test_support::Flood_Kind::kSelections);
  }
  SCOPED_TRACE("sign-ins");
  Expect_Host_Keeps_Sessions(true, test_support::Flood_Kind::kSign_Ins);
}

// A pipe named like a picture beside 20 pictures, the walk on: the walk
// never waits on it and builds every other thumbnail, the pages answer
// without it, and a stop ends.
TEST(PelmorServerTest, APipeNamedLikeAPictureStallsNothing) {
  Site site;
  constexpr int kPictures = 20;
  for (int k = 0; k < kPictures; ++k) {
    Write_Picture(site.Bin() + "/pictures/Trips/p" + std::to_string(k) + ".jpg",
                  64, 48);
  }
  ASSERT_EQ(::mkfifo((site.Bin() + "/pictures/Trips/pipe.jpg").c_str(), 0644),
            0);
  const int port = Free_Port();
  site.Configure(port, 2, true);
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start_Serving(site, port));
  // The walk records the directory once past all of its pictures.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool walked = false;
  while (!walked && std::chrono::steady_clock::now() < deadline) {
    walked = Read_Text(site.Log_File()).find("touch date for /Trips") !=
             std::string::npos;
    if (!walked) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(walked) << Read_Text(site.Log_File());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  web::client::Result page = web::client::Get(base + "/Trips/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("p0.jpg"), std::string::npos);
  EXPECT_EQ(page.body.find("pipe.jpg"), std::string::npos);
  EXPECT_EQ(web::client::Get(base + "/Trips/pipe.jpg?size=20000").status, 404);
  EXPECT_EQ(web::client::Get(base + "/Trips/p3.jpg?size=20000").status, 200);
  service.Stop();
}

// ... and through floods whose cookies come back, from another address or
// by another account, and through sign-ins whose requests are refused.
TEST(PelmorServerTest, AFloodWhoseCookiesComeBackEndsOnlyItsOwnSessions) {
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

}  // namespace
