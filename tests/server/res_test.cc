/*
 * Checks that each built-in resource file is stored gzip-compressed and registered in the embedded
 * store, and that the built-in templates escape hostile names. BuiltIns pairs every plain file
 * name with its compressed bytes, and ReadSource reads the same file from the source folder. Both
 * the store's answer and a direct zlib inflation are compared with that file. The first three
 * tests cover registration, the gzip header fields and a repeated Init. The rest render each
 * template through templates::Render and compare fragments with the HTML, URL, URL_COMPONENT and
 * JS filters applied to the same values through a one-tag template.
 */
#include "server/res.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "server/res_content.h"
#include "templates/templates.h"
#include "web/embedded.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The folder named at build time by the PELMOR_RESOURCE_DIR macro. The registration test requires
// its regular files to match BuiltIns exactly.
const std::filesystem::path kSourceDir = PELMOR_RESOURCE_DIR;

// One resource: name is the plain name asked of the store, and gzip is the compressed content that
// res holds for it.
struct Built_In {
  const char* name;
  std::string_view gzip;
};

// A function-local static, built on first call and shared by reference by every test. Its order
// does not matter because the registration test compares sets.
const std::vector<Built_In>& BuiltIns() {
  static const std::vector<Built_In> files = {
      {"BB.png", res::bb_png::Content},
      {"BR.png", res::br_png::Content},
      {"Logopelmor.png", res::logopelmor_png::Content},
      {"Logopelmorbackground.png", res::logopelmorbackground_png::Content},
      {"Makefile", res::makefile::Content},
      {"RR.png", res::rr_png::Content},
      {"image.css", res::image_css::Content},
      {"image.tpl", res::image_tpl::Content},
      {"index.tpl", res::index_tpl::Content},
      {"redirect.tpl", res::redirect_tpl::Content},
      {"selection.tpl", res::selection_tpl::Content},
      {"selection_2m.tpl", res::selection_2m_tpl::Content},
      {"selection_full.tpl", res::selection_full_tpl::Content},
      {"selectionlist.tpl", res::selectionlist_tpl::Content},
  };
  return files;
}

// Reads in binary so the bytes compare exactly with inflated content. If the file cannot be
// opened, the EXPECT records a failure and an empty string is returned, so the caller's comparison
// fails as well instead of crashing.
std::string ReadSource(const std::string& name) {
  std::ifstream in(kSourceDir / name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << (kSourceDir / name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unpacks exactly one gzip member that fills all of `gzip`; fails otherwise.
std::string InflateOneMember(std::string_view gzip) {
  // Adding 16 to MAX_WBITS makes zlib expect a gzip wrapper instead of a zlib one. Z_OK is needed
  // before any field of stream is trusted.
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  // A fixed 1 MiB buffer. Inflating with a single Z_FINISH call needs all the output to fit, so a
  // resource larger than 1 << 20 bytes ends without Z_STREAM_END and fails the check below.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH both inflates and checks the gzip trailer. Z_STREAM_END means the first
  // member ended with a valid CRC and length.
  int status = inflate(&stream, Z_FINISH);
  EXPECT_EQ(status, Z_STREAM_END);
  // inflate stops at the end of the first gzip member. Any unread input left means a second member
  // or trailing bytes followed it.
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the first member";
  // Cuts the 1 MiB buffer down to the bytes actually produced.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// Turns calendar fields into a time_t in local time. tm_year counts from 1900 and tm_mon from 0.
// tm_isdst = -1 lets mktime decide whether daylight saving applies, so the result is the given
// wall-clock time in any season.
std::time_t LocalTime(int year, int month, int day, int hour, int minute,
                      int second) {
  std::tm broken_down{};
  broken_down.tm_year = year - 1900;
  broken_down.tm_mon = month - 1;
  broken_down.tm_mday = day;
  broken_down.tm_hour = hour;
  broken_down.tm_min = minute;
  broken_down.tm_sec = second;
  broken_down.tm_isdst = -1;
  return std::mktime(&broken_down);
}

// Init must leave Initialized true before the store is queried by plain name.
TEST(ResTest, RegistersEveryFileOfTheFolderUnderItsGzName) {
  res::Init();
  EXPECT_TRUE(res::Initialized());

  // The fourteen built-in files are exactly the files of the folder.
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::directory_iterator(kSourceDir)) {
    std::string name = entry.path().filename().string();
    // Skips entries ending in "~" and names starting with "." so that editor backups and hidden
    // files in the folder do not count.
    if (entry.is_regular_file() && name.back() != '~' && name[0] != '.') {
      on_disk.insert(name);
    }
  }
  std::set<std::string> built_in;
  for (const Built_In& file : BuiltIns()) built_in.insert(file.name);
  // Comparing sets ignores order. A file added to the folder without a BuiltIns entry, or an entry
  // whose file is gone, fails here.
  EXPECT_EQ(on_disk, built_in);
  // Pins the count so that an entry in both lists can't go missing unnoticed.
  EXPECT_EQ(built_in.size(), 14u);

  for (const Built_In& file : BuiltIns()) {
    SCOPED_TRACE(file.name);
    // Asked by the plain name, the store answers from "<name>.gz".
    EXPECT_TRUE(web::embedded::Exists(file.name));
    // Only the plain name is visible; the ".gz" key under which the entry was registered is not.
    EXPECT_FALSE(web::embedded::Exists(std::string(file.name) + ".gz"));
    // The store answers with decompressed content, which must equal the source file byte for byte.
    EXPECT_EQ(web::embedded::Content(file.name), ReadSource(file.name));
  }
}

TEST(ResTest, EachFileIsOneGzipMemberWithoutNameOrTime) {
  for (const Built_In& file : BuiltIns()) {
    SCOPED_TRACE(file.name);
    std::string_view gzip = file.gzip;
    // A gzip member needs at least a 10-byte header and an 8-byte CRC and length trailer, so the
    // header indexing below stays inside the view.
    ASSERT_GE(gzip.size(), 18u);
    // The two fixed gzip identification bytes.
    EXPECT_EQ(static_cast<unsigned char>(gzip[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(gzip[1]), 0x8B);
    EXPECT_EQ(gzip[2], 8) << "deflate";
    // The flags byte is zero, so no optional fields follow and the deflate data starts at byte 10.
    EXPECT_EQ(gzip[3], 0) << "no file name, comment or extra field";
    // Bytes 4 to 7 hold the modification time. Zero keeps the stored bytes independent of when the
    // resource was built.
    EXPECT_EQ(gzip.substr(4, 4), std::string_view("\0\0\0\0", 4))
        << "modification time 0";
    // The content must inflate as exactly one member to the source file.
    EXPECT_EQ(InflateOneMember(gzip), ReadSource(file.name));
  }
}

TEST(ResTest, SecondInitChangesNothing) {
  res::Init();
  const std::string changed = "<p>changed</p>";
  // compressBound covers raw deflate output only. The extra 32 bytes make room for the gzip header
  // and trailer, so deflate can finish in one call.
  std::string gzip(compressBound(changed.size()) + 32, '\0');
  {
    z_stream stream{};
    // Level 9 with 16 + MAX_WBITS writes a gzip wrapper, matching the ".gz" form under which res
    // registers its files.
    ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8,
                           Z_DEFAULT_STRATEGY),
              Z_OK);
    stream.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(changed.data()));
    stream.avail_in = static_cast<uInt>(changed.size());
    stream.next_out = reinterpret_cast<Bytef*>(gzip.data());
    stream.avail_out = static_cast<uInt>(gzip.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    gzip.resize(stream.total_out);
    deflateEnd(&stream);
  }
  // Overwrites the registered index.tpl with the changed page, using modification time 0.
  web::embedded::Register("index.tpl.gz", gzip, 0);

  // A second Init must not register the built-ins again, so the store still answers with the
  // changed page.
  res::Init();
  EXPECT_TRUE(res::Initialized());
  EXPECT_EQ(web::embedded::Content("index.tpl"), changed);

  // Puts the real index.tpl back with a fixed local time so that later tests rendering it see the
  // built-in page.
  web::embedded::Register("index.tpl.gz", std::string(res::index_tpl::Content),
                          LocalTime(2007, 2, 20, 18, 20, 18));
  EXPECT_EQ(web::embedded::Content("index.tpl"), ReadSource("index.tpl"));
}

// The built-in templates, rendered with names that would break markup,
// links or scripts if a tag were put in unescaped.

// Quote, apostrophe, markup, ampersand, "#", "?", "%", blanks and UTF-8.
const std::string kNasty = "a\"b'<x>&c#d?e%f g\xC3\xA9.jpg";
// A name that closes a script element and opens a new one. Unescaped inside a script, it would run
// x().
const std::string kNasty2 = "</script><script>x()</script>.jpg";

// Renders the one-tag template "@_FILTER:V_@" with V bound to value, under the template name
// "filter". For example, Filtered("HTML", v) renders "@_HTML:V_@", so the expected fragments come
// from the same engine filters the built-in templates use.
std::string Filtered(const std::string& filter, const std::string& value) {
  return templates::Render("@_" + filter + ":V_@",
                           {templates::Assoc("V", value)}, "filter");
}
std::string Html(const std::string& value) { return Filtered("HTML", value); }
std::string Component(const std::string& value) {
  return Filtered("URL_COMPONENT", value);
}

// Calls Init every time so a test works whichever test ran first. The template is taken from the
// store by its plain name and rendered under that name.
std::string RenderBuiltIn(const std::string& name,
                          const templates::Translate_Set& set) {
  res::Init();
  return templates::Render(web::embedded::Content(name), set, name);
}

// Wraps strings as a vector tag so templates can loop over them and read 'Length.
templates::Tag Vector(std::vector<std::string> values) {
  return templates::Tag(std::move(values));
}

// No raw piece of a nasty name may reach the page.
void ExpectNoRawNames(const std::string& page) {
  // "<x>", "b'" and "a\"" occur only in kNasty and the hostile directory and selection names, and
  // "</script><script>" occurs only in kNasty2. A match means some name reached the page
  // unfiltered.
  EXPECT_THAT(page, Not(HasSubstr("<x>")));
  EXPECT_THAT(page, Not(HasSubstr("b'")));
  EXPECT_THAT(page, Not(HasSubstr("a\"")));
  EXPECT_THAT(page, Not(HasSubstr("</script><script>")));
}

TEST(ResTemplatesTest, DirectoryPageEscapesEveryName) {
  const std::string page = RenderBuiltIn(
      "index.tpl",
      {templates::Assoc("URI", "/a/"),
       templates::Assoc("DIRS", Vector({"d<&>\"'", "z"})),
       templates::Assoc("IMAGES", Vector({kNasty, kNasty2, "p.jpg"})),
       templates::Assoc("SELECTIONS", Vector({"s&<\"'#?% \xC3\xA9", "t"}))});
  ExpectNoRawNames(page);
  // The component filter must turn "#" and "?" into escapes. Otherwise they would start a fragment
  // or a query inside the link.
  const std::string component = Component(kNasty);
  const std::string html = Html(kNasty);
  EXPECT_THAT(component, Not(HasSubstr("#")));
  EXPECT_THAT(component, Not(HasSubstr("?")));
  // The picture link is the encoded name followed by the query that picks image.tpl.
  EXPECT_THAT(page,
              HasSubstr("<a href=\"" + component + "?template=image.tpl\">"));
  EXPECT_THAT(page,
              HasSubstr("<img src=\"" + component + "?size=20000\" alt=\"" +
                        html + "\" title=\"" + html + "\""));
  // Checkboxes are numbered from 1 in picture order, so img_1 holds kNasty. The value is
  // HTML-escaped, not URL-encoded.
  EXPECT_THAT(page, HasSubstr("<input type=\"checkbox\" name=\"img_1\" "
                              "value=\"" +
                              html + "\">"));
  // The third picture gets img_3, and a plain name passes through the HTML filter unchanged.
  EXPECT_THAT(page, HasSubstr("name=\"img_3\" value=\"p.jpg\">"));
  EXPECT_THAT(page, HasSubstr("src=\"" + Component(kNasty2) + "?size=20000\""));
  // Picture names in the script's comment lines cannot end the comment or
  // the script.
  EXPECT_THAT(page, HasSubstr("// " + Filtered("JS", kNasty2) + "\n"));
  EXPECT_THAT(page, HasSubstr("document.selection.img_2.checked = value;"));
  // Directory links add "/" after the encoded name, and the link text is HTML-escaped.
  EXPECT_THAT(
      page, HasSubstr("<a class=\"directory\" href=\"" + Component("d<&>\"'") +
                      "/\">" + Html("d<&>\"'") + "</a>"));
  const std::string selection_name = "s&<\"'#?% \xC3\xA9";
  EXPECT_THAT(page, HasSubstr("<option value=\"" + Html(selection_name) +
                              "\">" + Html(selection_name) + "</option>"));
}

TEST(ResTemplatesTest, DirectoryPageParts) {
  // Each case lists the tags given and whether the directory table, the image table and the
  // selection part should appear.
  struct Case {
    const char* label;
    std::vector<std::string> dirs, images, selections;
    bool directory_table, image_table, selection_part;
  } cases[] = {
      {"empty", {}, {}, {}, false, false, false},
      {"dirs only", {"x"}, {}, {}, true, false, false},
      {"pictures only", {}, {"p.jpg"}, {}, false, true, false},
      {"all", {"x"}, {"p.jpg"}, {"s"}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string page = RenderBuiltIn(
        "index.tpl",
        {templates::Assoc("URI", "/"), templates::Assoc("DIRS", Vector(c.dirs)),
         templates::Assoc("IMAGES", Vector(c.images)),
         templates::Assoc("SELECTIONS", Vector(c.selections))});
    EXPECT_EQ(page.find("<table class=\"directories\">") != std::string::npos,
              c.directory_table);
    EXPECT_EQ(page.find("<table class=\"imagetable\"") != std::string::npos,
              c.image_table);
    // The actions block with the create form is always there.
    EXPECT_THAT(page, HasSubstr("<div class=\"actions\" id=\"act\">"));
    EXPECT_THAT(page, HasSubstr("name=\"newselection\""));
    EXPECT_THAT(page, HasSubstr("name=\"cmd\" value=\"create\""));
    // These six controls form the part that uses existing selections. Each must appear only when
    // SELECTIONS is not empty.
    for (const char* part :
         {"<select name=\"name\">", "value=\"add\"", "value=\"send\"",
          "name=\"to\"", "name=\"msg\"", "<select name=\"size\">"}) {
      SCOPED_TRACE(part);
      EXPECT_EQ(page.find(part) != std::string::npos, c.selection_part);
    }
    EXPECT_THAT(page, HasSubstr("<a class=\"link\" href=\"../\">"
                                "Back to previous folder</a>"));
    EXPECT_THAT(page, HasSubstr("<a class=\"selection\" href=\"selection?"
                                "list=\">View Selections</a>"));
  }
}

// Rows of a table: the number of "<tr>" inside the first table of `cls`.
int RowsOfTable(const std::string& page, const std::string& cls) {
  // Returns -1 when no table has this class, which no expected row count equals.
  std::string::size_type start = page.find("<table class=\"" + cls + "\"");
  if (start == std::string::npos) return -1;
  // depth counts nested tables so that rows of inner tables are skipped. The scan stops at the
  // close that matches the first table. For "<table
  // class=\"t\"><tr><td><table><tr></tr></table></td></tr></table>", the result is 1.
  int rows = 0, depth = 0;
  for (std::string::size_type i = start; i < page.size(); ++i) {
    if (page.compare(i, 6, "<table") == 0) ++depth;
    if (page.compare(i, 8, "</table>") == 0 && --depth == 0) break;
    // Only a bare "<tr>" counts; a row tag with attributes would not.
    if (depth == 1 && page.compare(i, 4, "<tr>") == 0) ++rows;
  }
  return rows;
}

TEST(ResTemplatesTest, TablesStartANewRowAfterEveryThirdOrFifthCell) {
  std::vector<std::string> seven;
  for (int i = 1; i <= 7; ++i) {
    seven.push_back(std::string("p").append(std::to_string(i)));
  }
  const std::string index =
      RenderBuiltIn("index.tpl", {templates::Assoc("DIRS", Vector(seven)),
                                  templates::Assoc("IMAGES", Vector(seven)),
                                  templates::Assoc("SELECTIONS", Vector({}))});
  // Seven directories at three per row give rows of 3, 3 and 1.
  EXPECT_EQ(RowsOfTable(index, "directories"), 3);  // 3 + 3 + 1
  // Seven pictures at five per row give two rows, the second with two cells left empty.
  EXPECT_EQ(RowsOfTable(index, "imagetable"), 2);   // 5 + 2 + 2 empty cells
  for (const char* name :
       {"selection.tpl", "selection_full.tpl", "selection_2m.tpl"}) {
    SCOPED_TRACE(name);
    const std::string page =
        RenderBuiltIn(name, {templates::Assoc("IMAGES", Vector(seven)),
                             templates::Assoc("SELECTION_NAME", "s")});
    // The selection pages put three pictures in a row, so seven give three rows.
    EXPECT_EQ(RowsOfTable(page, "imagetable"), 3);
  }
}

TEST(ResTemplatesTest, PicturePageNeighboursAndSelections) {
  // An empty previous or next means no neighbour. selections are the names offered in the add
  // form.
  struct Case {
    const char* label;
    std::string previous, next;
    std::vector<std::string> selections;
  } cases[] = {
      {"only picture", "", "", {}},
      {"first", "", kNasty2, {}},
      {"last", kNasty2, "", {"s"}},
      {"middle", kNasty2, kNasty2, {kNasty, "t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string page = RenderBuiltIn(
        "image.tpl",
        {templates::Assoc("URI", "/a/"), templates::Assoc("IMAGE", kNasty),
         templates::Assoc("NEXT", c.next),
         templates::Assoc("PREVIOUS", c.previous),
         templates::Assoc("SELECTIONS", Vector(c.selections))});
    ExpectNoRawNames(page);
    EXPECT_THAT(page, HasSubstr("<title>View Images</title>"));
    const std::string c_image = Component(kNasty);
    EXPECT_THAT(page, HasSubstr("<a class=\"link\" href=\"./\" title=\"^ back "
                                "to thumbnails ^\"><img src=\"" +
                                c_image + "?size=10000\""));
    EXPECT_THAT(
        page, HasSubstr("<a href=\"" + c_image + "\"><img src=\"" + c_image +
                        "?size=600000\" alt=\"" + Html(kNasty) + "\" title=\"" +
                        Html(kNasty) + "\""));
    const std::string previous_link =
        "<a class=\"link\" href=\"" + Component(kNasty2) +
        "?template=image.tpl\" title=\"&lt;&lt; Previous\"><img src=\"" +
        Component(kNasty2) + "?size=10000\"";
    // The previous link, with its escaped "<<" title, must appear exactly when PREVIOUS is not
    // empty.
    EXPECT_EQ(page.find(previous_link) != std::string::npos,
              !c.previous.empty());
    const std::string next_link =
        "<a class=\"link\" href=\"" + Component(kNasty2) +
        "?template=image.tpl\" title=\"Next &gt;&gt;\"><img src=\"" +
        Component(kNasty2) + "?size=10000\"";
    EXPECT_EQ(page.find(next_link) != std::string::npos, !c.next.empty());
    // The add form and its hidden img_1 field appear only when at least one selection exists to
    // add to.
    const bool form = !c.selections.empty();
    EXPECT_EQ(page.find("<form name=\"selection\" action=\"selection\" "
                        "method=\"POST\">") != std::string::npos,
              form);
    EXPECT_EQ(page.find("<input type=\"hidden\" name=\"img_1\" value=\"" +
                        Html(kNasty) + "\">") != std::string::npos,
              form);
    EXPECT_EQ(page.find("Add to Selection") != std::string::npos, form);
    for (const std::string& selection_name : c.selections) {
      EXPECT_THAT(page, HasSubstr("<option value=\"" + Html(selection_name) +
                                  "\">" + Html(selection_name) + "</option>"));
    }
  }
}

TEST(ResTemplatesTest, SelectionPagesEscapeNamesAndUrls) {
  const std::string name = "s&<\"'#?% \xC3\xA9";
  const std::string url = "/2007/x y/" + kNasty;
  // Sources come from LINKS: the stored URL relative to the page.
  const std::string link = url.substr(1);
  // The URL filter keeps "/" as a path separator but encodes the blank as %20, unlike the
  // component filter.
  const std::string path_form = Filtered("URL", link);
  EXPECT_THAT(path_form, HasSubstr("2007/x%20y/"));

  const std::string list = RenderBuiltIn(
      "selectionlist.tpl", {templates::Assoc("URI", "/"),
                            templates::Assoc("SELECTIONS", Vector({name}))});
  ExpectNoRawNames(list);
  EXPECT_THAT(list, HasSubstr("<title>Selection list</title>"));
  EXPECT_THAT(list, HasSubstr("<a class=\"link\" href=\"./\">Back to the "
                              "thumbnails</a>"));
  // The list link's query is HTML-escaped, so "&" between parameters becomes "&amp;".
  EXPECT_THAT(list, HasSubstr("<a class=\"directory\" href=\"selection?list="
                              "&amp;name=" +
                              Component(name) + "\">" + Html(name) + "</a>"));

  const std::string selection = RenderBuiltIn(
      "selection.tpl", {templates::Assoc("URI", "/"),
                        templates::Assoc("IMAGES", Vector({url, kNasty2})),
                        templates::Assoc("LINKS", Vector({link, kNasty2})),
                        templates::Assoc("SELECTION_NAME", name)});
  ExpectNoRawNames(selection);
  EXPECT_THAT(selection, HasSubstr("View Selection " + Html(name) + "</h1>"));
  // The image source uses the URL form of the relative link, while the alt text uses the HTML form
  // of the full stored URL.
  EXPECT_THAT(selection, HasSubstr("<img src=\"" + path_form +
                                   "?size=50000\" alt=\"" + Html(url) + "\">"));
  EXPECT_THAT(selection, HasSubstr("<input type=\"checkbox\" name=\"img_1\" "
                                   "value=\"" +
                                   Html(url) + "\">"));
  EXPECT_THAT(selection,
              HasSubstr("href=\"selection?template=selection_full.tpl&amp;"
                        "name=" +
                        Component(name) + "&amp;list=\""));
  EXPECT_THAT(selection,
              HasSubstr("href=\"selection?template=selection_2m.tpl&amp;"
                        "name=" +
                        Component(name) + "&amp;list=\""));
  // Both forms carry the name back as it was.
  const std::string hidden =
      "<input type=\"hidden\" name=\"name\" value=\"" + Html(name) + "\">";
  // The hidden name field must appear twice, so the second search starts just after the first
  // match.
  const std::string::size_type first = selection.find(hidden);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(selection.find(hidden, first + 1), std::string::npos);
  EXPECT_THAT(selection, HasSubstr("name=\"cmd\" value=\"remove\""));
  EXPECT_THAT(selection,
              HasSubstr("<form name=\"selection\" action=\"selection\">"));

  // For each large template: the expected image source (full size or the 2000000 size) and the
  // closing text that names the resolution.
  struct Large {
    const char* template_name;
    std::string source;
    const char* closing;
  } larges[] = {
      {"selection_full.tpl", path_form,
       "you can save the whole page to grab all the images at full "
       "resolution"},
      {"selection_2m.tpl", path_form + "?size=2000000",
       "you can save the whole page to grab all the images at 2Mpixels "
       "resolution"},
  };
  for (const Large& large : larges) {
    SCOPED_TRACE(large.template_name);
    const std::string page = RenderBuiltIn(
        large.template_name, {templates::Assoc("URI", "/"),
                              templates::Assoc("IMAGES", Vector({url})),
                              templates::Assoc("LINKS", Vector({link})),
                              templates::Assoc("SELECTION_NAME", name)});
    ExpectNoRawNames(page);
    EXPECT_THAT(page, HasSubstr("<img src=\"" + large.source +
                                "\" width=\"300\" alt=\"" + Html(url) + "\">"));
    EXPECT_THAT(page, HasSubstr(large.closing));
    EXPECT_THAT(page, HasSubstr("View Selection " + Html(name) + "</h1>"));
  }
}

TEST(ResTemplatesTest, RedirectPageScriptHoldsTheTargetAsAString) {
  // The target holds a script closer, a double quote, a newline and a call. Only if the JS filter
  // escapes all of them does the script keep the target as one string.
  const std::string target = "selection?list=&name=" + kNasty2 + "\"\n;y()";
  const std::string page = RenderBuiltIn(
      "redirect.tpl", {templates::Assoc("REDIRECT_MESSAGE", "images <added>"),
                       templates::Assoc("REDIRECT", target)});
  ExpectNoRawNames(page);
  EXPECT_THAT(page,
              HasSubstr("<h1 align=\"center\">images &lt;added&gt;</h1>"));
  EXPECT_THAT(page, HasSubstr("document.location = \"" +
                              Filtered("JS", target) + "\";"));
  // No raw double quote may remain in the filtered text, or it could end the string literal early.
  EXPECT_THAT(Filtered("JS", target), Not(HasSubstr("\"")));
}

}  // namespace
