/*
 * Checks the vek::url helpers against tables of inputs and expected outputs, each row run under
 * SCOPED_TRACE so that a failure names its input. The strip, join, last-element and split tests
 * share no state. The IsParent test uses a fixture that captures the log output, so the debug line
 * of each call can be taken and checked on its own. The fixture also puts the global debug switch
 * back on, since the last step of that test turns it off.
 */
#include "catalog/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "support/log_capture.h"

namespace {

using vek::url::Concat;
using vek::url::GetLastElement;
using vek::url::IsParent;
using vek::url::SplitUrl;
using vek::url::StripFirstDelimiter;
using vek::url::StripLastDelimiter;

// Only one delimiter comes off each end: "/a//" keeps "/a/" and "//a" keeps "/a", so a doubled
// slash still leaves one behind.
TEST(UrlTest, StripAndConcat) {
  struct Case {
    std::string in, last, first;
  } strips[] = {
      {"", "", ""},           {"/", "", ""},        {"/a/b/", "/a/b", "a/b/"},
      {"/a//", "/a/", "a//"}, {"//a", "//a", "/a"}, {"a/", "a", "a/"},
      {"a", "a", "a"},
  };
  for (const Case& c : strips) {
    SCOPED_TRACE("[" + c.in + "]");
    EXPECT_EQ(StripLastDelimiter(c.in), c.last);
    EXPECT_EQ(StripFirstDelimiter(c.in), c.first);
  }

  // Concat leaves exactly one slash at the seam and drops a trailing slash of b: "/a/" + "/b/"
  // gives "/a/b". An empty left side also drops b's leading slash ("" + "/b/" gives "b"), and "/"
  // + "/" stays "/" rather than becoming empty.
  struct Join {
    std::string a, b, expected;
  } joins[] = {
      {"/a", "b", "/a/b"},
      {"/a/", "/b/", "/a/b"},
      {"/", "b", "/b"},
      {"/", "/", "/"},
      {"a", "/", "a/"},
      {"", "/b/", "b"},
      {"/a/", "", "/a"},
      {"", "", ""},
      {"/a//", "b", "/a//b"},
      {"./", "/", "./"},
      {"./", "", "."},
      {"./", "a/b", "./a/b"},
      {"./", "/a//b/", "./a//b"},
  };
  for (const Join& join : joins) {
    SCOPED_TRACE("[" + join.a + "] + [" + join.b + "]");
    EXPECT_EQ(Concat(join.a, join.b), join.expected);
  }
}

// "a//" gives an empty element, while "/photos/2007/" and "/photos/2007" both give "2007".
TEST(UrlTest, LastElementAndSplit) {
  struct Last {
    std::string in, expected;
  } lasts[] = {{"/photos/2007/", "2007"},
               {"/photos/2007", "2007"},
               {"photos", "photos"},
               {"/", ""},
               {"", ""},
               {"a//", ""}};
  for (const Last& last : lasts) {
    SCOPED_TRACE("[" + last.in + "]");
    EXPECT_EQ(GetLastElement(last.in), last.expected);
  }

  struct Split {
    std::string in, path, file;
  } splits[] = {{"/photos/2007/a.jpg", "/photos/2007/", "a.jpg"},
                {"a.jpg", "", "a.jpg"},
                {"/photos/", "/photos/", ""},
                {"/", "/", ""}};
  for (const Split& split : splits) {
    SCOPED_TRACE("[" + split.in + "]");
    // Both outputs start as "stale", so each row proves that SplitUrl overwrites them; for "a.jpg"
    // the path must become "".
    std::string path = "stale";
    std::string file = "stale";
    SplitUrl(split.in, path, file);
    EXPECT_EQ(path, split.path);
    EXPECT_EQ(file, split.file);
  }
  // An empty URL leaves both outputs as they were.
  std::string path = "p";
  std::string file = "f";
  SplitUrl("", path, file);
  EXPECT_EQ(path, "p");
  EXPECT_EQ(file, "f");
}

// Captures the log output for the life of the fixture.
class UrlLogTest : public testing::Test {
 protected:
  // Debug_Log is global, and the IsParent test ends with it off, so it is reset here for the tests
  // that run after it.
  void TearDown() override { vek::log::Debug_Log = true; }
  // Each call returns only what was written since the previous call, so each case sees only its
  // own lines.
  std::string TakeWritten() { return log_.Take(); }
  test_support::Log_Capture log_;
};

TEST_F(UrlLogTest, IsParent) {
  struct Case {
    std::string parent, url;
    // logged says whether a debug line is expected; it is written even when the answer is false,
    // and the "/" with "/" and empty-parent rows expect none.
    bool expected, logged;
  } cases[] = {
      {"/", "/photos", true, true},
      {"/", "/photos/", true, true},
      {"/photos", "/photos/old", true, true},
      {"/photos/", "/photos/old", false, true},
      {"/photos", "/photos", false, true},
      {"/", "/", false, false},
      {"", "photos", false, false},
      {"a", "a/b", true, true},
      {"/", "//x", true, true},
      {"/Photos", "/photos/old", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.parent + "] [" + c.url + "]");
    EXPECT_EQ(IsParent(c.parent, c.url), c.expected);
    std::string written = TakeWritten();
    EXPECT_EQ(written.find("DEBUG - [VEK.URL.IsParent]") != std::string::npos,
              c.logged)
        << written;
  }

  // The exact wording of the line is fixed here, including the double space after the tag.
  IsParent("/photos", "/photos/old");
  std::string line = TakeWritten();
  EXPECT_NE(line.find("DEBUG - [VEK.URL.IsParent]  is parent of the url "
                      "-/photos- with -/photos- ?\n"),
            std::string::npos)
      << line;

  // The result does not depend on the debug switch.
  vek::log::Debug_Log = false;
  // With the switch off the answer is the same and nothing at all is written.
  EXPECT_TRUE(IsParent("/photos", "/photos/old"));
  EXPECT_EQ(TakeWritten(), "");
}

}  // namespace
