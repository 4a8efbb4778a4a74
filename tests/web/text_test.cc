/*
 * Checks the web library's small text helpers against tables of inputs and expected results:
 * base64 encoding, cutting text into fields, MIME types by file name, ASCII case-insensitive
 * comparison and the host name. Each table-driven test loops over its cases under SCOPED_TRACE, so
 * a failing expectation names the case that broke it.
 */
#include "web/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "web/base64.h"
#include "web/fields.h"
#include "web/host_name.h"
#include "web/mime.h"

namespace {

// Inputs of length 0 to 6 cover two, one and no padding characters. The last two cases put a NUL
// inside the input and produce both '+' and '/' in the output.
TEST(Base64Test, KnownVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
               {std::string("\xfb\xff", 2), "+/8="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(web::base64::Encode(c.in), c.out);
  }
}

// Every separator ends a field, so n separators always give n+1 fields, with empty fields at
// either edge and between adjacent separators. The one exception is the empty text, which gives no
// fields at all. Spaces are kept, and any character of the separator string cuts.
TEST(FieldsTest, CutsAtEverySeparator) {
  using Fields = std::vector<std::string>;
  struct Case {
    std::string text, separators;
    Fields fields;
  } cases[] = {
      {"", ",", Fields{}},
      {"a", ",", Fields{"a"}},
      {"a,b", ",", Fields{"a", "b"}},
      {",a", ",", Fields{"", "a"}},
      {"a,", ",", Fields{"a", ""}},
      {"a,,b", ",", Fields{"a", "", "b"}},
      {",", ",", Fields{"", ""}},
      {" 20000, 10000", ",", Fields{" 20000", " 10000"}},
      {"/2007/summer/", "/", Fields{"", "2007", "summer", ""}},
      {"a;b,c", ",;", Fields{"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_EQ(web::Cut_Fields(c.text, c.separators), c.fields);
  }
}

TEST(FieldsTest, RefusesMoreThanAThousandFields) {
  // 999 commas make 1000 empty fields, which is still accepted; the comma added below makes 1001,
  // which throws.
  std::string text(999, ',');  // 1000 fields
  EXPECT_EQ(web::Cut_Fields(text, ",").size(), 1000u);
  text += ',';
  EXPECT_THROW(web::Cut_Fields(text, ","), base::Constraint_Error);
}

// Extensions match regardless of case (JPG, TXT). A name with no extension, an unknown one, or a
// dot only in a directory part falls back to application/octet-stream unless a second argument
// gives another default.
TEST(MimeTest, TypesByExtension) {
  struct Case {
    std::string name, type;
  } cases[] = {{"image.css", "text/css"},
               {"RR.png", "image/png"},
               {"IMG_1.JPG", "image/jpeg"},
               {"index.html", "text/html"},
               {"/a.b/readme.TXT", "text/plain"},
               {"Makefile", "application/octet-stream"},
               {"index.tpl", "application/octet-stream"},
               {"dir.jpg/file", "application/octet-stream"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web::mime::Content_Type(c.name), c.type);
  }
  EXPECT_EQ(web::mime::Content_Type("x.unknown", "text/x-own"), "text/x-own");
}

// Each pair is compared in both orders. Length counts, so a trailing space makes two strings
// differ.
TEST(TextTest, SameIgnoringTheCaseOfAsciiLetters) {
  struct Case {
    std::string first, second;
    bool same;
  } cases[] = {{"Authorization", "authorization", true},
               {"MD5", "md5", true},
               {"", "", true},
               {"Digest", "Digest ", false},
               {"abc", "abd", false},
               // Bytes past a NUL still count.
               {std::string("a\0b", 3), std::string("a\0c", 3), false},
               {std::string("a\0B", 3), std::string("a\0b", 3), true},
               // Only ASCII letters fold.
               {"\xc3\x89", "\xc3\xa9", false},
               {"[", "{", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " ~ " + c.second);
    EXPECT_EQ(web::Same_Ignoring_Case(c.first, c.second), c.same);
    EXPECT_EQ(web::Same_Ignoring_Case(c.second, c.first), c.same);
  }
}

// Only checks that some name comes back.
TEST(HostNameTest, IsNotEmpty) { EXPECT_FALSE(web::Host_Name().empty()); }

}  // namespace
