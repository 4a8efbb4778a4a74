/*
 * Checks path and query handling in the url helpers and in Parameter_List: normalising, refusing,
 * splitting a URL into path and file, collapsing slashes, percent decoding and encoding, query
 * decoding, and lookup of parameters by name and by position.
 */
#include "web/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "web/parameters.h"

namespace {

// Runs of slashes become one, "." segments vanish and ".." removes the segment before it. A
// trailing slash stays when the input ended in a slash, "." or "..". Names that merely contain
// dots (..b, ..., b.) are ordinary segments. Example: "/a//../b" collapses to "/a/../b", then ".."
// drops "a", giving "/b".
TEST(UrlTest, NormalizeCollapsesSlashesAndRemovesDotSegments) {
  struct Case {
    std::string in, out;
  } cases[] = {{"/", "/"},
               {"/a/b", "/a/b"},
               {"/a/b/", "/a/b/"},
               {"/a/./b", "/a/b"},
               {"/a/.", "/a/"},
               {"/a/..", "/"},
               {"/a/b/../c", "/a/c"},
               {"/a/b/../../c/", "/c/"},
               {"/./", "/"},
               {"/a//b", "/a/b"},
               {"//", "/"},
               {"///a///b//", "/a/b/"},
               {"/a//../b", "/b"},
               {"/a/..b/.c", "/a/..b/.c"},
               {"/a/.../b.", "/a/.../b."},
               {"/.x/y./", "/.x/y./"},
               {"/a//./b", "/a/b"},
               {"/a/b/..", "/a/"},
               {"/IMG_0001.jpg", "/IMG_0001.jpg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(web::url::Normalize_Path(c.in), c.out);
  }
}

TEST(UrlTest, PathsAboveTheRootAndRelativePathsAreRefused) {
  // A path that climbs above the root, is empty, or does not begin with '/' (a full URL included)
  // makes all three entry points throw. "/a/./../.." becomes "/a/.." then "/", and the last ".."
  // climbs.
  for (std::string path :
       {"/..", "/../", "/../etc/passwd", "/a/../../b", "/a/./../..",
        "/a//../../b", "", "a/b", "http://h/x"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(web::url::Normalize_Path(path), web::url::URL_Error);
    EXPECT_THROW(web::url::Check_Path(path), web::url::URL_Error);
    EXPECT_THROW(web::url::URL::Parse(path), web::url::URL_Error);
  }
}

// Path runs up to and including the last slash and File is the rest; Pathname joins them back into
// the input. Spaces and '?' are not treated specially here.
TEST(UrlTest, ParseSplitsPathAndFile) {
  struct Case {
    std::string in, path, file;
  } cases[] = {{"/2007/summer/IMG_1.JPG", "/2007/summer/", "IMG_1.JPG"},
               {"/2007/", "/2007/", ""},
               {"/photos", "/", "photos"},
               {"/", "/", ""},
               {"/a b/c?d", "/a b/", "c?d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    web::url::URL url = web::url::URL::Parse(c.in);
    EXPECT_EQ(url.Path(), c.path);
    EXPECT_EQ(url.File(), c.file);
    EXPECT_EQ(url.Pathname(), c.in);
  }
}

TEST(UrlTest, ParseWithoutNormalizingThenNormalize) {
  // With the third argument false, dot segments stay in Path until Normalize is called; with it
  // true, as for dots below, the trailing ".." is resolved at once and File is empty.
  web::url::URL url = web::url::URL::Parse("/a/./b/../c/d.jpg", true, false);
  EXPECT_EQ(url.Path(), "/a/./b/../c/");
  url.Normalize();
  EXPECT_EQ(url.Path(), "/a/c/");
  EXPECT_EQ(url.File(), "d.jpg");

  web::url::URL dots = web::url::URL::Parse("/a/b/..", true, true);
  EXPECT_EQ(dots.Path(), "/a/");
  EXPECT_EQ(dots.File(), "");

  web::url::URL slashes = web::url::URL::Parse("//a///b//c.jpg", true, false);
  slashes.Normalize();
  EXPECT_EQ(slashes.Path(), "/a/b/");
  EXPECT_EQ(slashes.File(), "c.jpg");

  // Without the check a climbing path parses, and normalising refuses it.
  web::url::URL climbing = web::url::URL::Parse("/../x", false, false);
  EXPECT_THROW(climbing.Normalize(), web::url::URL_Error);
}

// Works in place and needs no leading slash: "a//" becomes "a/" and the empty string stays empty.
TEST(UrlTest, CollapseSlashes) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},         {"/", "/"},        {"//", "/"},
               {"/a/b", "/a/b"}, {"/a//b", "/a/b"}, {"///a////b///", "/a/b/"},
               {"a//", "a/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string path = c.in;
    web::url::Collapse_Slashes(path);
    EXPECT_EQ(path, c.out);
  }
}

TEST(UrlTest, DecodeAndEncode) {
  // '+' becomes a space only when the second argument is true.
  EXPECT_EQ(web::url::Decode("a%20b+c"), "a b+c");
  EXPECT_EQ(web::url::Decode("a%20b+c", true), "a b c");
  // Escapes that are not two hex digits, such as %zz or a truncated %4, are kept as they are.
  EXPECT_EQ(web::url::Decode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(web::url::Decode("x%00y"), std::string("x\0y", 3));
  // Escapes use upper-case hex byte by byte, so the two UTF-8 bytes of é become %C3%A9, while '~'
  // is kept.
  EXPECT_EQ(web::url::Encode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
  // Characters kept besides the unreserved ones; a NUL byte is never kept.
  EXPECT_EQ(web::url::Encode(std::string("a b/c:d&\0", 9), "/:"),
            "a%20b/c:d%26%00");
}

TEST(UrlTest, DecodeQueryKeepsOrderAndDuplicates) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pairs keep their order and duplicate names both stay. A name without '=' gets an empty value,
  // the empty piece between "&&" gives no pair, '+' becomes a space and %2B a literal plus.
  EXPECT_EQ(web::url::Decode_Query("z=1&a=2&z=3&flag&&e=&sp=a+b%2Bc"),
            (Pairs{{"z", "1"},
                   {"a", "2"},
                   {"z", "3"},
                   {"flag", ""},
                   {"e", ""},
                   {"sp", "a b+c"}}));
  EXPECT_EQ(web::url::Decode_Query(""), Pairs{});
}

TEST(ParameterListTest, AccessByNameAndPosition) {
  // Names match case-sensitively by default. Positions are 1-based: Get_Name(1) is the first pair
  // added, and 0 or a position past Count throws. Get with a missing name or occurrence returns an
  // empty string. URI_Format rebuilds the pairs in order after a '?', and gives nothing for an
  // empty list.
  web::Parameter_List parameters;
  parameters.Add("img_2", "b.jpg");
  parameters.Add("cmd", "add");
  parameters.Add("img_1", "a.jpg");
  parameters.Add("cmd", "second");
  EXPECT_EQ(parameters.Count(), 4u);
  EXPECT_TRUE(parameters.Exist("cmd"));
  EXPECT_FALSE(parameters.Exist("CMD"));
  EXPECT_EQ(parameters.Get("cmd"), "add");
  EXPECT_EQ(parameters.Get("cmd", 2), "second");
  EXPECT_EQ(parameters.Get("cmd", 3), "");
  EXPECT_EQ(parameters.Get("missing"), "");
  EXPECT_EQ(parameters.Count("cmd"), 2u);
  EXPECT_EQ(parameters.Get_Name(1), "img_2");
  EXPECT_EQ(parameters.Get_Value(3), "a.jpg");
  EXPECT_THROW(parameters.Get_Name(0), base::Constraint_Error);
  EXPECT_THROW(parameters.Get_Value(5), base::Constraint_Error);
  EXPECT_EQ(parameters.URI_Format(),
            "?img_2=b.jpg&cmd=add&img_1=a.jpg&cmd=second");
  EXPECT_EQ(web::Parameter_List().URI_Format(), "");
}

TEST(ParameterListTest, CaseInsensitiveListMatchesAnyCase) {
  // Constructed with false, the list matches names whatever their case.
  web::Parameter_List parameters(false);
  parameters.Add("Name", "x");
  EXPECT_TRUE(parameters.Exist("NAME"));
  EXPECT_EQ(parameters.Get("name"), "x");
}

}  // namespace
