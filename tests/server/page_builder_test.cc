/*
 * Tests the page builder's sorting and tag helpers and its two page renderers against in-memory
 * fake catalog objects. Fake_Directory builds new image and sub-directory lists from plain name
 * vectors on each call, so Sort, To_Vector, Browse and Browse_File can be checked on exact names
 * without pictures on disk. The renderer tests use the Site_Test fixture, whose probe templates
 * print the tags a page receives as "NAME=value|" fields. They add files under the fixture's root
 * point to check which template is chosen, the built-in fallbacks, and the exceptions for missing,
 * broken, unsafe, forbidden or null inputs.
 */
#include "server/page_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog_site.h"
#include "server/page.h"
#include "server/selection_tags.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using vek::catalog::DC;
using vek::catalog::IC;

// Pictures and directories that know only their names.
class Fake_Image : public vek::catalog::Image {
 public:
  // Only the name carries data: the content stream pointer is null, both images are empty, the
  // comment is empty and its setter drops its argument, and the timestamp is No_Timestamp.
  explicit Fake_Image(std::string name) : name_(std::move(name)) {}
  std::string Get_Name() const override { return name_; }
  std::string Get_Content_Type() const override { return "image/jpeg"; }
  std::unique_ptr<std::istream> Get_Content() const override { return {}; }
  std::string Comment() const override { return ""; }
  void Comment(const std::string&) override {}
  images::color::Unbounded_Image Read_Image() const override { return {}; }
  vek::catalog::Timestamp Get_Timestamp() const override {
    return vek::catalog::No_Timestamp;
  }
  images::color::Unbounded_Image Create_Thumbnail(int) const override {
    return {};
  }

 private:
  std::string name_;
};

// Lookups by name always return null, so only the two list getters and the name feed the pages
// built from this fake.
class Fake_Directory : public vek::catalog::Directory {
 public:
  Fake_Directory(std::string name, std::vector<std::string> dirs = {},
                 std::vector<std::string> images = {})
      : name_(std::move(name)),
        dirs_(std::move(dirs)),
        images_(std::move(images)) {}
  std::string Get_Name() const override { return name_; }
  vek::catalog::Image_Wide_Access Get_Image(const std::string&) override {
    return nullptr;
  }
  // Pictures come back in the order given to the constructor, unsorted; the Browse tests rely on
  // that order to show that the picture list is left as it is.
  IC Get_ImageList() override {
    IC list;
    for (const std::string& name : images_) {
      list.Append(std::make_unique<Fake_Image>(name));
    }
    return list;
  }
  // Each sub-directory is a bare Fake_Directory with no children, and every call builds new
  // objects.
  DC Get_SubDirList() override {
    DC list;
    for (const std::string& name : dirs_) {
      list.Append(std::make_unique<Fake_Directory>(name));
    }
    return list;
  }
  vek::catalog::Directory_Wide_Access Get_Sub_Directory(
      const std::string&) override {
    return nullptr;
  }
  vek::catalog::Timestamp Get_Timestamp() override {
    return vek::catalog::No_Timestamp;
  }

 private:
  std::string name_;
  std::vector<std::string> dirs_;
  std::vector<std::string> images_;
};

// An unnamed parent supplies the list, so the result holds one distinct Fake_Directory per name in
// the given order, duplicates included.
DC Directories(const std::vector<std::string>& names) {
  return Fake_Directory("", names).Get_SubDirList();
}

// Reads the names back in the list's current order, which is what the sort test compares.
std::vector<std::string> Names(const DC& list) {
  std::vector<std::string> names;
  for (const auto& directory : list.Col()) {
    names.push_back(directory->Get_Name());
  }
  return names;
}

// Names are appended in the given order, which the SELECTIONS field and Get_Selections are
// expected to keep.
vek::selection::SelectionList Selections(
    const std::vector<std::string>& names) {
  vek::selection::SelectionList list;
  for (const std::string& name : names) list.Append(name);
  return list;
}

// The front end's configuration names the root point of the probes.
class PageBuilderTest : public catalog_site::Site_Test {};

// Expected order is plain byte comparison: "10" precedes "9" because '1' is below '9', digits
// precede capitals, capitals precede small letters, and a prefix precedes its longer forms. Names
// with bytes above 0x7F come after "z". Duplicates and the empty list pass through unchanged.
TEST(PageSortTest, ByteOrderOfNames) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"b", "A", "a"}, {"A", "a", "b"}},
      {{"abc", "Zoo", "9", "10"}, {"10", "9", "Zoo", "abc"}},
      {{"ab", "a", "abc"}, {"a", "ab", "abc"}},
      {{"\xe9t\xe9", "z"}, {"z", "\xe9t\xe9"}},
      {{"x", "x"}, {"x", "x"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.size() << " names");
    DC list = Directories(c.in);
    // Pointer sets taken before and after Sort show that it only reorders the owned handles;
    // copying, dropping or doubling an entry would change the set.
    std::set<const vek::catalog::Directory*> before;
    for (const auto& directory : list.Col()) before.insert(directory.get());
    vek::server::page::Sort(list);
    EXPECT_EQ(Names(list), c.out);
    std::set<const vek::catalog::Directory*> after;
    for (const auto& directory : list.Col()) after.insert(directory.get());
    EXPECT_EQ(after, before);  // the same handles, none lost or doubled
  }
}

// To_Vector keeps list order without sorting and joins the values with ", "; an empty image list
// yields a tag with no values.
TEST(PageToVectorTest, NamesInListOrder) {
  const templates::Tag dirs =
      vek::server::page::To_Vector(Directories({"b", "A"}));
  EXPECT_THAT(dirs.Values(), ElementsAre("b", "A"));
  EXPECT_EQ(dirs.Separator(), ", ");

  const templates::Tag images = vek::server::page::To_Vector(
      Fake_Directory("", {}, {"z.jpg", "a.JPG"}).Get_ImageList());
  EXPECT_THAT(images.Values(), ElementsAre("z.jpg", "a.JPG"));
  EXPECT_EQ(vek::server::page::To_Vector(IC()).Size(), 0u);

  const templates::Tag selections =
      vek::server::selectionhandler::Get_Selections(Selections({"a", "b"}));
  EXPECT_THAT(selections.Values(), ElementsAre("a", "b"));
  EXPECT_EQ(selections.Separator(), ", ");
}

// DIRS comes out in byte order (A, a, b), while IMAGES keeps the directory's own order (z.jpg,
// a.jpg, m.JPG).
TEST_F(PageBuilderTest, BrowseSortsDirectoriesButNotPictures) {
  Fake_Directory directory("x", {"b", "A", "a"}, {"z.jpg", "a.jpg", "m.JPG"});
  EXPECT_EQ(vek::server::page::Browse("/x/", &directory,
                                      Selections({"Best", "zoo"}), "probe.tpl"),
            "URI=/x/|DIRS=A, a, b|IMAGES=z.jpg, a.jpg, m.JPG|"
            "SELECTIONS=Best, zoo|N=3");

  // A directory with no entries and no selections still yields every field, each one empty.
  Fake_Directory empty("e");
  EXPECT_EQ(vek::server::page::Browse("/e/", &empty, {}, "probe.tpl"),
            "URI=/e/|DIRS=|IMAGES=|SELECTIONS=|N=0");
}

// PREVIOUS and NEXT are the names beside the first exact match of the image's name in the unsorted
// picture list. At either end, or when no name matches exactly (letter case counts), they are
// empty.
TEST_F(PageBuilderTest, BrowseFileFindsTheNeighbours) {
  struct Case {
    std::vector<std::string> list;
    const char* image;
    const char* previous;
    const char* next;
  } cases[] = {
      {{"a", "b", "c"}, "a", "", "b"},
      {{"a", "b", "c"}, "b", "a", "c"},
      {{"a", "b", "c"}, "c", "b", ""},
      {{"a"}, "a", "", ""},
      {{"a", "b"}, "z", "", ""},
      {{"a", "b"}, "A", "", ""},                   // exact comparison
      {{"x", "a", "b", "a", "c"}, "a", "x", "b"},  // the first one counts
      {{}, "a", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Fake_Directory directory("d", {}, c.list);
    Fake_Image image(c.image);
    EXPECT_EQ(
        vek::server::page::Browse_File("/d/", "probe_image.tpl", &directory,
                                       &image, Selections({"s"})),
        std::string("URI=/d/|IMAGE=") + c.image + "|PREVIOUS=" + c.previous +
            "|NEXT=" + c.next + "|SELECTIONS=s");
  }
}

TEST_F(PageBuilderTest, TemplateLookupAndFailures) {
  const auto& root = catalog_site::Tree::Get().Root_Point();
  // deep/probe.tpl under the root point makes the /deep/ page pick it, while /other/ has no such
  // directory and falls back to the root's probe.
  std::filesystem::create_directories(root / "deep");
  catalog_site::Write_File(root / "deep" / "probe.tpl", "DEEP @_URI_@");
  Fake_Directory directory("d", {"sub"}, {"p.jpg"});
  // The deepest directory along the path that holds the template wins.
  EXPECT_EQ(vek::server::page::Browse("/deep/", &directory, {}, "probe.tpl"),
            "DEEP /deep/");
  EXPECT_THAT(vek::server::page::Browse("/other/", &directory, {}, "probe.tpl"),
              HasSubstr("DIRS=sub"));
  // Without a file on disk the built-in template serves.
  const std::string page =
      vek::server::page::Browse("/d/", &directory, {}, "index.tpl");
  EXPECT_THAT(page, HasSubstr("Digital Pictures"));
  // The built-in page asks for each picture at size=20000.
  EXPECT_THAT(page, HasSubstr("src=\"p.jpg?size=20000\""));

  Fake_Image image("p.jpg");
  EXPECT_THAT(vek::server::page::Browse_File("/d/", "image.tpl", &directory,
                                             &image, {}),
              HasSubstr("<title>View Images</title>"));

  // Their messages reach the error page: they name the template under the
  // root point, never the root point's place on disk.
  catalog_site::Write_File(root / "deep" / "broken.tpl", "@@TABLE@@");
  struct Failure {
    const char* uri;
    const char* template_name;
    const char* message;
  } failures[] = {
      {"/d/", "nothere.tpl", "/nothere.tpl: template not found"},
      {"/deep/", "broken.tpl", "/deep/broken.tpl:1: @@TABLE@@ not closed"},
  };
  // Each failure must throw a base::Exception whose message matches exactly; reaching the line
  // after Browse means nothing was thrown.
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.template_name);
    try {
      vek::server::page::Browse(failure.uri, &directory, {},
                                failure.template_name);
      ADD_FAILURE() << "no exception";
    } catch (const base::Exception& e) {
      EXPECT_EQ(e.Message(), failure.message);
    }
  }
  // The missing template also has the specific type Template_Not_Found, so callers can tell it
  // from other failures.
  EXPECT_THROW(vek::server::page::Browse("/d/", &directory, {}, "nothere.tpl"),
               templates::Template_Not_Found);
  // A ".." component is refused even when the path would lead back to index.tpl.
  EXPECT_THROW(
      vek::server::page::Browse("/d/", &directory, {}, "x/../index.tpl"),
      vek::server::page::Unsafe_File_Name);
  // The configuration's name is refused in any letter case, by Browse as well as by Browse_File.
  EXPECT_THROW(vek::server::page::Browse("/d/", &directory, {}, "Pelmor.XML"),
               vek::server::page::Forbidden_Template);
  EXPECT_THROW(vek::server::page::Browse_File("/d/", "pelmor.xml", &directory,
                                              &image, {}),
               vek::server::page::Forbidden_Template);
  // A null directory or a null image throws Constraint_Error instead of rendering a page.
  EXPECT_THROW(vek::server::page::Browse("/d/", nullptr, {}, "probe.tpl"),
               base::Constraint_Error);
  EXPECT_THROW(vek::server::page::Browse_File("/d/", "probe.tpl", &directory,
                                              nullptr, {}),
               base::Constraint_Error);
}

}  // namespace
