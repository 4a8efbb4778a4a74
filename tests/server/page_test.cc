/*
 * Tests the template lookup of the page module against a temporary root filled anew for each test.
 * Recurse_Find_Template_File returns the deepest directory on the URL's path, with a trailing
 * slash, that holds the template as a readable regular file. When none does, it returns the empty
 * string if a built-in resource has that name, and otherwise the root. The tests also pin its
 * debug lines, its refusal of names that leave the root or reach the configuration, and its limit
 * on path depth.
 */
#include "server/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/exception.h"
#include "front_end_test_support.h"
#include "server/res.h"

namespace {

using front_end_test::Log_Capture;
using front_end_test::Temp_Dir;
using front_end_test::Write_File;
using vek::server::page::Is_File_Exist;
using vek::server::page::Recurse_Find_Template_File;
using vek::server::page::Unsafe_File_Name;

class PageTest : public ::testing::Test {
 protected:
  // res is initialised before any lookup can fall back on a built-in, and debug logging is
  // switched on for the log test.
  void SetUp() override {
    res::Init();
    vek::log::Debug_Log = true;
  }
  std::string Root() const { return dir_.Path().string(); }
  // Writes a file under the root whose text names its own relative path.
  void Put(const std::string& relative) {
    Write_File(dir_.Path() / relative, "on disk: " + relative);
  }

  Temp_Dir dir_;
};

// A directory with the template's name, an empty path, a path with an embedded NUL and, for users
// other than root, a file with no permissions all count as absent.
TEST_F(PageTest, IsFileExistOnlyForReadableRegularFiles) {
  Put("a.tpl");
  std::filesystem::create_directories(dir_.Path() / "index.tpl");
  EXPECT_TRUE(Is_File_Exist(Root() + "/a.tpl"));
  EXPECT_FALSE(Is_File_Exist(Root() + "/missing.tpl"));
  EXPECT_FALSE(Is_File_Exist(Root() + "/index.tpl"));  // a directory
  EXPECT_FALSE(Is_File_Exist(""));
  EXPECT_FALSE(Is_File_Exist(Root() + "/a.tpl" + std::string(1, '\0')));
  if (::geteuid() != 0) {  // root reads whatever the mode says
    Put("secret.tpl");
    std::filesystem::permissions(dir_.Path() / "secret.tpl",
                                 std::filesystem::perms::none);
    EXPECT_FALSE(Is_File_Exist(Root() + "/secret.tpl"));
  }
}

TEST_F(PageTest, DeepestDirectoryWinsThenRootThenBuiltIn) {
  // On disk: deep.tpl only in /a/b/; index.tpl in the root and in /a/;
  // image.css nowhere (built in); a directory called "selection.tpl" in the
  // root (built in as well).
  Put("a/b/deep.tpl");
  Put("index.tpl");
  Put("a/index.tpl");
  std::filesystem::create_directories(dir_.Path() / "selection.tpl");
  const std::string root = Root() + "/";
  // Found directories end with "/" and "" stands for built-in. A URL with no matching directory,
  // like "/other/", gives the root, and repeated slashes collapse, so "//a//b//" finds a/b/.
  struct Case {
    const char* url;
    const char* file;
    std::string expected;
  } cases[] = {
      {"", "index.tpl", root},
      {"/", "index.tpl", root},
      {"/a/", "index.tpl", root + "a/"},
      {"/a/b/c/", "index.tpl", root + "a/"},
      {"/other/", "index.tpl", root},
      {"/a/", "deep.tpl", root},  // not seen from above; not built in either
      {"/a/b/", "deep.tpl", root + "a/b/"},
      {"/a/b/c/", "deep.tpl", root + "a/b/"},
      {"//a//b//", "deep.tpl", root + "a/b/"},
      {"/a/b/", "image.css", ""},
      {"/", "image.css", ""},
      {"/", "selection.tpl", ""},  // the directory is not the file
      {"/a/", "nowhere.tpl", root},
      {"", "", root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "url " << c.url << " file " << c.file);
    EXPECT_EQ(Recurse_Find_Template_File(Root(), c.url, c.file), c.expected);
  }
}

// Nothing is cached between calls: adding or removing a file on disk changes the very next answer.
TEST_F(PageTest, OverrideTakesEffectAtOnce) {
  EXPECT_EQ(Recurse_Find_Template_File(Root(), "/x/", "image.css"), "");
  Put("image.css");
  EXPECT_EQ(Recurse_Find_Template_File(Root(), "/x/", "image.css"),
            Root() + "/");
  Put("x/image.css");
  EXPECT_EQ(Recurse_Find_Template_File(Root(), "/x/", "image.css"),
            Root() + "/x/");
  std::filesystem::remove(dir_.Path() / "x/image.css");
  std::filesystem::remove(dir_.Path() / "image.css");
  EXPECT_EQ(Recurse_Find_Template_File(Root(), "/x/", "image.css"), "");
}

// A found file logs its directory, while a built-in fallback logs the embedded-resource line and a
// "Found page" line with an empty directory.
TEST_F(PageTest, WritesItsDebugLines) {
  Put("a/index.tpl");
  Log_Capture log;
  Recurse_Find_Template_File(Root(), "/a/", "index.tpl");
  Recurse_Find_Template_File(Root(), "/", "image.tpl");
  std::string text = log.Text();
  EXPECT_THAT(text,
              testing::HasSubstr("DEBUG - Found page " + Root() + "/a/\n"));
  EXPECT_THAT(text, testing::HasSubstr(
                        "DEBUG - [VEK.PAGE] Found embedded ressource\n"));
  EXPECT_THAT(text, testing::HasSubstr("DEBUG - Found page \n"));
}

// Parent steps in the file or in the URL, a slash inside the file name, a NUL hiding a tail, and
// the configuration's name in any letter case all throw.
TEST_F(PageTest, NamesThatWouldLeaveTheRootOrShowTheConfigurationAreRefused) {
  // A real file outside the root, which none of these may reach.
  Temp_Dir outside;
  Write_File(outside.Path() / "index.tpl", "outside");
  Put("pelmor.xml");
  Put("a/PELMOR.xml");
  std::filesystem::create_directories(dir_.Path() / "a" / "b");
  const std::string escape =
      "../" + outside.Path().filename().string() + "/index.tpl";
  struct Case {
    std::string url;
    std::string file;
  } cases[] = {
      {"/", "../index.tpl"},
      {"/", escape},
      {"/a/b/", "../../../" + escape},
      {"/", ".."},
      {"/", "a/index.tpl"},
      {"/", std::string("index.tpl\0/../x", 15)},
      {"/../", "index.tpl"},
      {"/a/../../", "index.tpl"},
      {"/", "pelmor.xml"},  // the configuration, with the passwords
      {"/a/", "PELMOR.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "url " << c.url << " file " << c.file);
    EXPECT_THROW(Recurse_Find_Template_File(Root(), c.url, c.file),
                 Unsafe_File_Name);
  }
}

// Splitting on "/" gives 1000 fields here, one empty field at each end around 998 "d"s, and that
// is accepted; one more "d/" makes 1001 and throws Constraint_Error.
TEST_F(PageTest, AtMostAThousandFields) {
  std::string url;
  for (int i = 0; i < 998; ++i) url += "/d";
  url += "/";  // 1000 fields: "", 998 times "d", ""
  EXPECT_EQ(Recurse_Find_Template_File(Root(), url, "image.css"), "");
  EXPECT_THROW(Recurse_Find_Template_File(Root(), url + "d/", "image.css"),
               base::Constraint_Error);
}

}  // namespace
