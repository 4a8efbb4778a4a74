/*
 * Tests the template engine through its two entry points: Render turns template text and a
 * Translate_Set of text and vector tags into output, naming the template only in errors, and Parse
 * gets the text from a loader or from disk and renders it the same way. Tables of cases share one
 * fixed set from Sample_Set, and SCOPED_TRACE labels each case so a failure shows which one broke.
 * Syntax errors arrive as Template_Error with a "name:line: " prefix. ParseTest writes real files
 * into a directory of its own, which it removes after each test.
 */
#include "templates/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using templates::Assoc;
using templates::Tag;
using templates::Translate_Set;
using testing::HasSubstr;

// Tag values that the cases rely on: IMAGES has three entries, DIRS two and EMPTY none, so tables
// get 3, 2 or no rows. A vector is joined with ", " unless it carries its own separator, as SEP
// does with "|". NAME, PATH and SCRIPT hold the characters that the HTML, URL and JS filters must
// escape.
Translate_Set Sample_Set() {
  return {
      Assoc("URI", "/2007/"),
      Assoc("IMAGES", Tag({"a.jpg", "b.jpg", "c.jpg"})),
      Assoc("DIRS", Tag({"x", "y"})),
      Assoc("EMPTY", Tag()),
      Assoc("SEP", Tag({"1", "2"}, "|")),
      Assoc("NAME", "Tom & \"Jerry\" <b>'s"),
      Assoc("NUM", "10"),
      Assoc("AMP", "&"),
      Assoc("PATH", "a b/\xC3\xA9?&#%.jpg"),
      Assoc("PATHS", Tag({"a b", "c/d"})),
      Assoc("SCRIPT", "a\\b\"c'd<e>f&g\n\x01\xE2\x80\xA8\xE2\x80\xA9z"),
  };
}

TEST(RenderTest, Cases) {
  // what labels the case in the trace; text is the template and expected the exact output.
  struct Case {
    const char* what;
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain text and stray markers", "a @ b @@ c @_ d @__@ e @_A B_@ f@@x@@",
       "a @ b @@ c @_ d @__@ e @_A B_@ f@@x@@"},
      {"text tag", "<p>@_URI_@</p>", "<p>/2007/</p>"},
      {"tag right after an underscore", "img_@_NUM_@_@_URI_@", "img_10_/2007/"},
      {"unknown tag removed", "a@_NOPE_@b@_NOPE'Length_@c", "abc"},
      {"vector joined by its separator", "@_IMAGES_@ @_SEP_@ [@_EMPTY_@]",
       "a.jpg, b.jpg, c.jpg 1|2 []"},
      {"Length", "@_IMAGES'Length_@ @_EMPTY'Length_@ @_URI'Length_@", "3 0 1"},
      {"table with TABLE_LINE",
       "<ul>\n@@TABLE@@\n<li>@_TABLE_LINE_@:@_IMAGES_@</li>\n@@END_TABLE@@\n"
       "</ul>",
       "<ul>\n<li>1:a.jpg</li>\n<li>2:b.jpg</li>\n<li>3:c.jpg</li>\n</ul>"},
      {"rows follow the longest vector, text tags repeat",
       "@@TABLE@@\n@_DIRS_@-@_IMAGES_@-@_URI_@;\n@@END_TABLE@@\n",
       "x-a.jpg-/2007/;\ny-b.jpg-/2007/;\n-c.jpg-/2007/;\n"},
      {"Length inside a table", "@@TABLE@@\n@_DIRS'Length_@\n@@END_TABLE@@\n",
       "2\n2\n"},
      {"empty vector gives no row",
       "[\n@@TABLE@@\n@_EMPTY_@\n@@END_TABLE@@\n@_TABLE_LINE_@@_DIRS_@]",
       "[\nx, y]"},
      {"table without vector gives no row",
       "[\n@@TABLE@@\n@_URI_@ @_TABLE_LINE_@\n@@END_TABLE@@\n]", "[\n]"},
      {"TABLE_LINE outside a table is unknown", "[@_TABLE_LINE_@]", "[]"},
      {"MOD starts a new row",
       "<tr>\n@@TABLE@@\n<td>@_IMAGES_@</td>\n"
       "@@IF@@ @_MOD(2):TABLE_LINE_@ = 0\n</tr><tr>\n@@END_IF@@\n"
       "@@END_TABLE@@\n</tr>",
       "<tr>\n<td>a.jpg</td>\n<td>b.jpg</td>\n</tr><tr>\n<td>c.jpg</td>\n</"
       "tr>"},
      {"MOD of a text tag", "@_MOD(3):NUM_@ @_MOD(3):URI_@", "1 /2007/"},
      {"MOD used plain in a table",
       "@@TABLE@@\n@_MOD(2):TABLE_LINE_@ @_IMAGES_@\n@@END_TABLE@@\n",
       "1 a.jpg\n0 b.jpg\n1 c.jpg\n"},
      {"IF > 0 true",
       "@@IF@@ @_IMAGES'Length_@ > 0\nyes\n@@ELSE@@\nno\n@@END_IF@@\n",
       "yes\n"},
      {"IF > 0 false",
       "@@IF@@ @_EMPTY'Length_@ > 0\nyes\n@@ELSE@@\nno\n@@END_IF@@\n", "no\n"},
      {"IF = 0 without ELSE", "@@IF@@ @_EMPTY'Length_@ = 0\nnone\n@@END_IF@@\n",
       "none\n"},
      {"integers compare by value", "@@IF@@ @_NUM_@ > 9\nnum\n@@END_IF@@\n",
       "num\n"},
      {"leading zeros and signs",
       "@@IF@@ 007 = 7\na\n@@END_IF@@\n@@IF@@ -3 > -12\nb\n@@END_IF@@\n"
       "@@IF@@ 123456789012345678901234567890 > 99\nc\n@@END_IF@@\n",
       "a\nb\nc\n"},
      {"texts compare by bytes",
       "@@IF@@ 10 > 9x\nwrong\n@@ELSE@@\ntext\n@@END_IF@@\n"
       "@@IF@@ abd > abc\nyes\n@@END_IF@@\n",
       "text\nyes\n"},
      {"/= empty text",
       "@@IF@@ @_URI_@ /= \"\"\nset\n@@END_IF@@\n"
       "@@IF@@ @_NOPE_@ /= \"\"\nunset\n@@END_IF@@\n",
       "set\n"},
      {"no blanks around the comparison",
       "@@IF@@ @_NUM_@/=\"10\"\nx\n@@ELSE@@\ny\n@@END_IF@@\n", "y\n"},
      {"IF and ELSE per row",
       "@@TABLE@@\n@@IF@@ @_DIRS_@ = y\nY\n@@ELSE@@\n@_IMAGES_@\n@@END_IF@@\n"
       "@@END_TABLE@@\n",
       "a.jpg\nY\nc.jpg\n"},
      {"nested IF",
       "@@IF@@ 1 = 1\n@@IF@@ 1 = 2\nA\n@@ELSE@@\nB\n@@END_IF@@\nC\n"
       "@@ELSE@@\nD\n@@END_IF@@\n",
       "B\nC\n"},
      {"table inside IF skipped",
       "@@IF@@ @_EMPTY'Length_@ > 0\n<table>\n@@TABLE@@\n@_IMAGES_@\n"
       "@@END_TABLE@@\n</table>\n@@END_IF@@\nend",
       "end"},
      {"two tables",
       "@@TABLE@@\n@_DIRS_@\n@@END_TABLE@@\n@@TABLE@@\n@_SEP_@\n@@END_TABLE@@"
       "\n",
       "x\ny\n1\n2\n"},
      {"indented statement lines and CRLF",
       "  @@IF@@ 1 = 1\r\n  x\r\n\t@@END_IF@@  \r\ny", "  x\r\ny"},
      {"statements inside a line",
       "<td>@@IF@@ 1 = 1\nA@@ELSE@@B@@END_IF@@</td>\n", "<td>A</td>\n"},
      {"statement at the end without line end",
       "a\n@@IF@@ 1 = 1\nb\n@@END_IF@@", "a\nb\n"},
      {"HTML", "@_HTML:NAME_@", "Tom &amp; &quot;Jerry&quot; &lt;b&gt;&#39;s"},
      {"URL keeps /", "@_URL:PATH_@", "a%20b/%C3%A9%3F%26%23%25.jpg"},
      {"URL_COMPONENT", "@_URL_COMPONENT:PATH_@",
       "a%20b%2F%C3%A9%3F%26%23%25.jpg"},
      {"JS", "'@_JS:SCRIPT_@'",
       "'a\\\\b\\u0022c\\u0027d\\u003Ce\\u003Ef\\u0026g\\u000A\\u0001\\u2028"
       "\\u2029z'"},
      {"filters apply nearest the name first",
       "@_URL:HTML:AMP_@ @_HTML:URL:AMP_@", "%26amp%3B %26"},
      {"filters apply to each value, not the separator",
       "@_URL_COMPONENT:PATHS_@", "a%20b, c%2Fd"},
      {"filters inside a table and on Length",
       "@@TABLE@@\n@_URL_COMPONENT:PATHS_@ "
       "@_HTML:PATHS'Length_@\n@@END_TABLE@@\n",
       "a%20b 2\nc%2Fd 2\n"},
  };
  // Built once and only read, since Render takes the set by const reference.
  const Translate_Set set = Sample_Set();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name "t.tpl" never shows up in correct output; it only matters for the error messages
    // tested below.
    EXPECT_EQ(templates::Render(c.text, set, "t.tpl"), c.expected);
  }
}

TEST(RenderTest, SyntaxErrorsNameTheTemplateAndLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a\n@@TABLE@@\n@_IMAGES_@\n", "t.tpl:2: @@TABLE@@ not closed"},
      {"@@IF@@ 1 = 1\nx\n", "t.tpl:1: @@IF@@ not closed"},
      {"x\n\n@@END_TABLE@@\n", "t.tpl:3: @@END_TABLE@@ without @@TABLE@@"},
      {"@@END_IF@@", "t.tpl:1: @@END_IF@@ without @@IF@@"},
      {"@@ELSE@@", "t.tpl:1: @@ELSE@@ without @@IF@@"},
      {"@@IF@@ 1 = 1\n@@ELSE@@\n@@ELSE@@\n@@END_IF@@\n",
       "t.tpl:3: @@ELSE@@ without @@IF@@"},
      {"@@TABLE@@\n@@IF@@ 1 = 1\n@@END_TABLE@@\n@@END_IF@@\n",
       "t.tpl:3: @@END_TABLE@@ before @@END_IF@@"},
      {"@@IF@@ 1 = 1\n@@TABLE@@\n@@END_IF@@\n@@END_TABLE@@\n",
       "t.tpl:3: @@END_IF@@ without @@IF@@"},
      {"@@TABLE@@\n@@TABLE@@\n@@END_TABLE@@\n@@END_TABLE@@\n",
       "t.tpl:2: @@TABLE@@ inside another @@TABLE@@"},
      {"a\n@@INCLUDE@@\n", "t.tpl:2: unknown statement @@INCLUDE@@"},
      {"@_FOO:URI_@", "t.tpl:1: unknown filter \"FOO\""},
      {"@_:URI_@", "t.tpl:1: unknown filter \"\""},
      {"@_MOD:URI_@", "t.tpl:1: filter MOD needs a positive integer argument"},
      {"@_MOD(0):URI_@", "filter MOD needs a positive integer argument"},
      {"@_MOD(x):URI_@", "filter MOD needs a positive integer argument"},
      {"@_MOD(1234567890123456789):URI_@",
       "filter MOD needs a positive integer argument"},
      {"@_MOD(3:URI_@", "bad filter \"MOD(3\""},
      {"@_HTML(1):URI_@", "filter HTML takes no argument"},
      {"@_IMAGES'Size_@", "t.tpl:1: unknown attribute 'Size"},
      {"@_A(1)_@", "t.tpl:1: bad tag name \"A(1)\""},
      {"@@IF@@ @_URI_@\n@@END_IF@@\n", "t.tpl:1: @@IF@@ needs one of =, /=, >"},
      {"@@IF@@\n@@END_IF@@\n", "t.tpl:1: @@IF@@ expression incomplete"},
      {"@@IF@@ a =\n@@END_IF@@\n", "t.tpl:1: @@IF@@ expression incomplete"},
      {"@@IF@@ a < b\n@@END_IF@@\n", "@@IF@@ needs one of =, /=, >"},
      {"@@IF@@ a = \"b\n\"\n@@END_IF@@\n", "unterminated text in @@IF@@"},
      {"@@IF@@ a = b c\n@@END_IF@@\n",
       "unexpected text after @@IF@@ expression"},
      {"@@IF@@ @_A B_@ = 1\n@@END_IF@@\n", "bad tag in @@IF@@"},
      {"@@IF@@ @_X:A_@ = 1\n@@END_IF@@\n", "unknown filter \"X\""},
  };
  // The set has to be present, because some errors (an unknown filter on URI, a bad attribute on
  // IMAGES) are raised on known tags.
  const Translate_Set set = Sample_Set();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      templates::Render(c.text, set, "t.tpl");
      ADD_FAILURE() << "no exception";
    } catch (const templates::Template_Error& e) {
      // HasSubstr is used because several expected messages leave out the "t.tpl:N: " prefix; only
      // its presence is checked where it is written out.
      EXPECT_THAT(e.Message(), HasSubstr(c.message));
      // Every syntax error has this one name, whatever its message.
      EXPECT_EQ(e.Name(), "TEMPLATES.TEMPLATE_ERROR");
    }
  }
}

TEST(RenderTest, DeepNestingAndLargeInputs) {
  // One hundred thousand IFs, each closed in turn, must still give just the inner text.
  constexpr int kDepth = 100000;
  std::string nested;
  for (int i = 0; i < kDepth; ++i) nested += "@@IF@@ 1 = 1\n";
  nested += "deep\n";
  for (int i = 0; i < kDepth; ++i) nested += "@@END_IF@@\n";
  EXPECT_EQ(templates::Render(nested, {}, "t.tpl"), "deep\n");

  // One MiB of 'a' with an opening "@_" every 1000 bytes and no closing "_@" anywhere. The index i
  // + 1 stays in range because the last i is 1048000. Since no tag is complete, the output must be
  // the input unchanged.
  std::string unclosed(1 << 20, 'a');
  for (std::size_t i = 0; i < unclosed.size(); i += 1000) {
    unclosed[i] = '@';
    unclosed[i + 1] = '_';
  }
  EXPECT_EQ(templates::Render(unclosed, {}, "t.tpl"), unclosed);

  // The same 20000 tags render twice below: as a text tag and, in the table, as a vector of 20000
  // values.
  std::string many;
  Tag values;
  for (int i = 0; i < 20000; ++i) {
    many += "@_V_@";
    values.Append(std::to_string(i % 10));
  }
  // V holds "0".."9" repeated, so the table below gets 20000 rows, the length of V.
  const Translate_Set set{Assoc("V", values)};
  // Each row prints one of two 2-byte lines. Values above 4 compare by integer value, so 5..9
  // print "+" and 0..4 print "-".
  const std::string table =
      "@@TABLE@@\n@@IF@@ @_V_@ > "
      "4\n+\n@@ELSE@@\n-\n@@END_IF@@\n@@END_TABLE@@\n";
  const std::string rendered = templates::Render(table, set, "t.tpl");
  // 20000 rows × 2 bytes = 40000.
  EXPECT_EQ(rendered.size(), 40000u);
  // The first ten rows hold the values 0..9, which gives five "-" lines and then five "+" lines.
  EXPECT_EQ(rendered.substr(0, 20), "-\n-\n-\n-\n-\n+\n+\n+\n+\n+\n");
  // With V as the text "x", each "@_V_@" becomes one byte, so the output is 20000 × 'x'.
  EXPECT_EQ(templates::Render(many, Translate_Set{Assoc("V", "x")}, "t.tpl"),
            std::string(20000, 'x'));
}

class ParseTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes that run at the same time from
    // sharing files.
    dir_ = std::filesystem::temp_directory_path() /
           ("templates_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Removes every file a test wrote, so the next test starts with an empty directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opens the file truncated and in binary mode, so a second Write with the same name replaces the
  // content byte for byte. Returns the full path for Parse.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

// A second Parse sees the rewritten file, so the text read by the first call is not reused.
TEST_F(ParseTest, ReadsTheFileAnewOnEveryCall) {
  const std::string path = Write("index.tpl", "one @_URI_@");
  const Translate_Set set{Assoc("URI", "/a/")};
  EXPECT_EQ(templates::Parse(path, set), "one /a/");
  Write("index.tpl", "two @_URI_@");
  EXPECT_EQ(templates::Parse(path, set), "two /a/");
}

// The loader answers both the bare name and the full path. Since "built-in x" comes back for the
// path, the disk text "disk" is never read.
TEST_F(ParseTest, LoaderIsAskedBeforeTheDisk) {
  const std::string path = Write("page.tpl", "disk");
  const templates::Loader loader =
      [&](const std::string& name) -> std::optional<std::string> {
    if (name == "page.tpl" || name == path) return "built-in @_X_@";
    return std::nullopt;
  };
  const Translate_Set set{Assoc("X", "x")};
  EXPECT_EQ(templates::Parse(path, set, loader), "built-in x");
  EXPECT_EQ(templates::Parse("page.tpl", set, loader), "built-in x");
  const std::string other = Write("other.tpl", "disk @_X_@");
  // A nullopt from the loader makes Parse fall back to the file on disk.
  EXPECT_EQ(templates::Parse(other, set, loader), "disk x");
}

// A name that exists on disk as a directory is treated like a missing file: both give the same
// error.
TEST_F(ParseTest, MissingTemplateAndDirectoryRaiseNotFound) {
  std::filesystem::create_directory(dir_ / "dir.tpl");
  for (const std::string& name :
       {(dir_ / "none.tpl").string(), (dir_ / "dir.tpl").string()}) {
    SCOPED_TRACE(name);
    try {
      // This loader never answers, so both names reach the disk lookup.
      templates::Parse(name, {}, [](const std::string&) {
        return std::optional<std::string>();
      });
      ADD_FAILURE() << "no exception";
    } catch (const templates::Template_Not_Found& e) {
      // Without a display name, the message uses the name exactly as passed.
      EXPECT_EQ(e.Message(), name + ": template not found");
      EXPECT_EQ(e.Name(), "TEMPLATES.TEMPLATE_NOT_FOUND");
    }
  }
}

// A caller that shows the errors to others names the template its own way,
// without the file's place on disk.
TEST_F(ParseTest, ErrorsNameTheTemplateAsTheCallerAsks) {
  // The fourth argument of Parse replaces the path in messages, both with a line number for syntax
  // errors and without one for a missing template. The test expects both kinds to be caught as
  // base::Exception.
  const std::string broken = Write("bad.tpl", "ok\n@@TABLE@@\n");
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {broken, "/d/bad.tpl:2: @@TABLE@@ not closed"},
      {(dir_ / "none.tpl").string(), "/d/bad.tpl: template not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      // The empty third argument means no loader, so the file is read from disk.
      templates::Parse(c.file, {}, {}, "/d/bad.tpl");
      ADD_FAILURE() << "no exception";
    } catch (const base::Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// With no display name, the message uses the path that was written, and the line is 3 because the
// unclosed TABLE sits on the third line.
TEST_F(ParseTest, SyntaxErrorNamesTheFile) {
  const std::string path = Write("bad.tpl", "ok\nok\n@@TABLE@@\n");
  try {
    templates::Parse(path, {});
    ADD_FAILURE() << "no exception";
  } catch (const templates::Template_Error& e) {
    EXPECT_EQ(e.Message(), path + ":3: @@TABLE@@ not closed");
  }
}

}  // namespace
