// The service program's units that run without a service manager: its paths
// and its configuration.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "server/sax_reader.h"
#include "service/host/pelmor_cb.h"
#include "service/host/pelmor_service_info.h"
#include "support/host_mail_check.h"
#include "tests/service/test_support.h"

namespace {

namespace fs = std::filesystem;
using win32_test::Temp_Dir;
using win32_test::Write_Text;

// Log lines go to a temporary file for a scope. One thread only.
class Captured_Log {
 public:
  // The temporary file is owned by a shared_ptr whose deleter skips fclose when tmpfile returned
  // null. Debug logging is switched on so that the DEBUG lines the tests look for are written at
  // all.
  Captured_Log()
      : file_(std::tmpfile(), [](std::FILE* file) {
          if (file != nullptr) std::fclose(file);
        }) {
    vek::log::Debug_Log = true;
    vek::log::Set_Output(file_);
  }
  ~Captured_Log() { vek::log::Set_Output(nullptr); }
  Captured_Log(const Captured_Log&) = delete;
  Captured_Log& operator=(const Captured_Log&) = delete;

  // Returns everything logged since construction, read in 4096-byte chunks from the start of the
  // file.
  std::string Text() {
    std::string text;
    // Flushing first puts any buffered log lines into the file before it is read.
    std::fflush(file_.get());
    std::rewind(file_.get());
    char buffer[4096];
    std::size_t bytes_read;
    while ((bytes_read = std::fread(buffer, 1, sizeof buffer, file_.get())) >
           0) {
      text.append(buffer, bytes_read);
    }
    return text;
  }

 private:
  std::shared_ptr<std::FILE> file_;
};

// Works in another directory for a scope. One thread only.
class Working_Directory {
 public:
  // The old directory is saved before the change so that the destructor can go back to it.
  explicit Working_Directory(const std::string& path)
      : old_(fs::current_path()) {
    fs::current_path(path);
  }
  ~Working_Directory() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if the old directory can no
    // longer be entered.
    fs::current_path(old_, ignored);
  }
  Working_Directory(const Working_Directory&) = delete;
  Working_Directory& operator=(const Working_Directory&) = delete;

 private:
  fs::path old_;
};

// Resolves the running test binary's real path through /proc/self/exe and keeps its directory with
// a trailing slash, the form the service-info paths are compared in.
std::string Program_Directory() {
  return fs::canonical("/proc/self/exe").parent_path().string() + "/";
}

// Directory_Part keeps everything up to and including the last slash, and gives "" when there is
// none: "bin/pelmor_server" gives "bin/", and "/opt/pelmor/" stays whole.
TEST(PelmorServiceInfoTest, DirectoryPartEndsAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* directory;
  } cases[] = {{"/opt/pelmor/pelmor_server", "/opt/pelmor/"},
               {"/pelmor_server", "/"},
               {"bin/pelmor_server", "bin/"},
               {"pelmor_server", ""},
               {"", ""},
               {"/opt/pelmor/", "/opt/pelmor/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pelmor_service_info::Directory_Part(c.path), c.directory);
  }
}

TEST(PelmorServiceInfoTest, ProgramPathsAreThoseOfTheRunningFile) {
  EXPECT_EQ(pelmor_service_info::Get_Executable_Path(), Program_Directory());
  // The expected name is the test binary's directory plus "pelmor_server", whatever the test
  // binary itself is called.
  EXPECT_EQ(pelmor_service_info::Get_Client_Name_Full_Pathname(),
            Program_Directory() + "pelmor_server");
}

TEST(PelmorServiceInfoTest, FilePathIsTheFullDirectoryOfTheOpenedFile) {
  Temp_Dir dir;
  // The temporary directory is made canonical because Get_File_Path is expected to return the
  // resolved directory, even when it is reached through the "link" symlink.
  const std::string real = fs::canonical(dir.Path()).string() + "/real";
  fs::create_directory(real);
  Write_Text(real + "/file.txt", "x");
  fs::create_directory_symlink(real, dir.Path() + "/link");
  {
    Working_Directory in(dir.Path());
    EXPECT_EQ(pelmor_service_info::Get_File_Path("link/file.txt"), real + "/");
    EXPECT_EQ(pelmor_service_info::Get_File_Path("real/file.txt"), real + "/");
  }
  // Outside the working-directory scope, an absolute path through the link resolves the same way.
  EXPECT_EQ(pelmor_service_info::Get_File_Path(dir.Path() + "/link/file.txt"),
            real + "/");
  EXPECT_THROW(pelmor_service_info::Get_File_Path(real + "/missing.txt"),
               pelmor_service_info::Name_Error);
}

// Both a missing pelmor.xml and a directory of that name give the default port 1235 with no
// reading lines, and a real file gives its port 4321 after them.
TEST(PelmorCbTest, ConfigurationFromTheFileOrTheDefaultsIsDumped) {
  struct Case {
    const char* name;
    enum { kNone, kDirectory, kFile } kind;
    int port;
    bool read;
  } cases[] = {{"no file", Case::kNone, 1235, false},
               {"a directory of that name", Case::kDirectory, 1235, false},
               {"a file", Case::kFile, 4321, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_Dir dir;
    if (c.kind == Case::kDirectory)
      fs::create_directory(dir.Path() + "/pelmor.xml");
    if (c.kind == Case::kFile) {
      Write_Text(dir.Path() + "/pelmor.xml",
                 "<SERVER port=\"4321\" child_processes=\"2\"/>\n");
    }
    // Declared after the Temp_Dir, so it is destroyed first and the old directory is restored
    // before the temporary one is removed.
    Working_Directory in(dir.Path());
    Captured_Log log;
    vek::config::Warnings warnings;
    vek::config::Server_Config_Info config = pelmor_cb::GetConfig(warnings);
    EXPECT_EQ(config.Port, c.port);
    std::string text = log.Text();
    std::size_t reading =
        text.find("DEBUG - Reading config file pelmor.xml ...\n");
    std::size_t read = text.find("DEBUG - config file successfully read !\n");
    std::size_t dump = text.find("INFO - Dumping Config Info\n");
    std::size_t port =
        text.find("INFO -   Port :  " + std::to_string(c.port) + "\n");
    // The dump line must exist because the port line's position is checked against it.
    ASSERT_NE(dump, std::string::npos) << text;
    EXPECT_GT(port, dump) << text;
    if (c.read) {
      EXPECT_LT(reading, read) << text;
      EXPECT_LT(read, dump) << text;
    } else {
      EXPECT_EQ(reading, std::string::npos) << text;
      EXPECT_EQ(read, std::string::npos) << text;
      EXPECT_NE(text.find("creating default parameters"), std::string::npos);
    }
  }
}

// A cut-off file is still announced as being read, but the parse error is thrown before the
// success line or the dump is written.
TEST(PelmorCbTest, ABrokenFileRaisesAfterTheFirstLineOnly) {
  Temp_Dir dir;
  Write_Text(dir.Path() + "/pelmor.xml", "<SERVER port=\"4321\"");
  Working_Directory in(dir.Path());
  Captured_Log log;
  vek::config::Warnings warnings;
  EXPECT_THROW(pelmor_cb::GetConfig(warnings), sax::Parse_Error);
  std::string text = log.Text();
  EXPECT_NE(text.find("Reading config file pelmor.xml ..."), std::string::npos);
  EXPECT_EQ(text.find("successfully read"), std::string::npos) << text;
  EXPECT_EQ(text.find("Dumping Config Info"), std::string::npos) << text;
}

// The service host answers "send" through the same mail bounds and notes as
// the console host.
TEST(PelmorCbTest, MailIsWiredAsOnTheConsoleHost) {
  // The lambda lets the shared check set the service host up from a configuration of its making;
  // its warnings are not looked at here.
  test_support::Expect_Mail_Wiring(
      [](const vek::config::Server_Config_Info& config) {
        vek::config::Warnings warnings;
        pelmor_cb::Init(config, warnings);
      },
      "", pelmor_cb::Pelmor_CB);
}

// The service host's mailings: bounded, and their answers true.
TEST(PelmorCbTest, MailingsEndAsTheConsoleHostsDo) {
  test_support::Expect_Mailing_Outcomes(
      [](const vek::config::Server_Config_Info& config) {
        vek::config::Warnings warnings;
        pelmor_cb::Init(config, warnings);
      },
      "", pelmor_cb::Pelmor_CB);
}

}  // namespace
