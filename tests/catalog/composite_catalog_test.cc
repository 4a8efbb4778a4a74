/*
 * Tests the composite catalog, which joins several catalogs mounted at URL prefixes into one tree.
 * Init sorts the caller's mount array so that a mount comes before any mount that is a prefix of
 * it, and each covering mount gets the URL with its mount point cut off. Listings wrap each
 * mount's pictures and directories under composite URLs, merge every covering mount in that order,
 * and skip a mount that fails. A picture lookup asks only the first covering mount and passes on
 * its result or exception. Fakes sharing a Probe count live pictures, closes and asked paths, and
 * a fixture mounts two real file trees.
 */
#include "catalog/composite_catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "catalog/file_catalog.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cc = vek::compositecatalog;
using vek::catalog::No_Timestamp;

using TempDir = test_support::Temp_Dir;

// Creates the file with one byte, making any missing parent directories first.
void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

std::vector<std::string> Names(vek::catalog::IC& list) {
  std::vector<std::string> names;
  for (auto& image : list.Col()) names.push_back(image->Get_Name());
  return names;
}

std::vector<std::string> Urls(vek::catalog::IC& list) {
  std::vector<std::string> urls;
  for (auto& image : list.Col()) {
    // The cast relies on listings handing out composite wrappers, whose URL is the path in the
    // composite tree.
    urls.push_back(static_cast<cc::Image&>(*image).URL());
  }
  return urls;
}

std::vector<std::string> Urls(vek::catalog::DC& list) {
  std::vector<std::string> urls;
  for (auto& dir : list.Col()) {
    urls.push_back(static_cast<cc::Directory&>(*dir).URL());
  }
  return urls;
}

// What the fakes saw and how many of their objects are alive.
struct Probe {
  int images_alive = 0;
  int closes = 0;
  // Each path the fake catalogs' Get_Directory received, in order.
  std::vector<std::string> asked;
};

class FakeImage : public vek::catalog::Image {
 public:
  // A true bad_name makes Get_Name throw, which is how a listing is made to fail part way.
  FakeImage(std::string name, Probe* probe, bool bad_name = false)
      : name_(name), probe_(probe), bad_name_(bad_name) {
    ++probe_->images_alive;
  }
  ~FakeImage() override { --probe_->images_alive; }
  std::string Get_Name() const override {
    if (bad_name_) throw std::runtime_error("name failed");
    return name_;
  }
  std::string Get_Content_Type() const override { return "image/fake"; }
  std::unique_ptr<std::istream> Get_Content() const override { return nullptr; }
  std::string Comment() const override { return "comment of " + name_; }
  void Comment(const std::string&) override {}
  images::color::Unbounded_Image Read_Image() const override { return {}; }
  vek::catalog::Timestamp Get_Timestamp() const override {
    return vek::catalog::To_Timestamp(2007, 8, 5, 14, 3, 9);
  }
  images::color::Unbounded_Image Create_Thumbnail(int n) const override {
    images::color::Unbounded_Image image;
    image.Init(n, 1);
    return image;
  }

 private:
  std::string name_;
  Probe* probe_;
  bool bad_name_;
};

// A mount whose every directory holds the pictures "f1.jpg" and "f2.jpg"
// and the sub-directory "fd". It can be told to fail: its directory lookup
// raises or answers null, or the name of f2.jpg and the sub-directory
// listing raise.
class FakeCatalog : public vek::catalog::Catalog {
 public:
  // kNone and kListing both hand out directories, kGetDirectory throws, and kNoDirectory gives
  // null from Get_Directory.
  enum class Failure { kNone, kGetDirectory, kListing, kNoDirectory };
  FakeCatalog(Probe* probe, Failure failure)
      : probe_(probe), failure_(failure) {}

  vek::catalog::Directory_Wide_Access Get_Directory(
      const std::string& UrlDir) override;
  void Close() override { ++probe_->closes; }

  Probe* probe_;
  Failure failure_;
};

class FakeDirectory : public vek::catalog::Directory {
 public:
  FakeDirectory(FakeCatalog* catalog, std::string name)
      : catalog_(catalog), name_(std::move(name)) {}
  std::string Get_Name() const override { return name_; }
  vek::catalog::Image_Wide_Access Get_Image(const std::string& Name) override {
    return std::make_unique<FakeImage>(Name, catalog_->probe_);
  }
  // Gives f1.jpg first, then f2.jpg, whose name throws under kListing, so a caller reading names
  // fails on the second picture.
  vek::catalog::IC Get_ImageList() override {
    vek::catalog::IC list;
    list.Append(std::make_unique<FakeImage>("f1.jpg", catalog_->probe_));
    list.Append(std::make_unique<FakeImage>(
        "f2.jpg", catalog_->probe_,
        catalog_->failure_ == FakeCatalog::Failure::kListing));
    return list;
  }
  vek::catalog::DC Get_SubDirList() override {
    if (catalog_->failure_ == FakeCatalog::Failure::kListing) {
      throw std::runtime_error("listing failed");
    }
    vek::catalog::DC list;
    list.Append(std::make_unique<FakeDirectory>(catalog_, "fd"));
    return list;
  }
  vek::catalog::Directory_Wide_Access Get_Sub_Directory(
      const std::string& N) override {
    return std::make_unique<FakeDirectory>(catalog_, N);
  }
  vek::catalog::Timestamp Get_Timestamp() override {
    return vek::catalog::To_Timestamp(2001, 2, 3, 4, 5, 6);
  }

 private:
  FakeCatalog* catalog_;
  std::string name_;
};

// Records every path asked for, so tests can see which translated path each mount got.
vek::catalog::Directory_Wide_Access FakeCatalog::Get_Directory(
    const std::string& UrlDir) {
  probe_->asked.push_back(UrlDir);
  switch (failure_) {
    case Failure::kGetDirectory:
      throw std::runtime_error("mount failed");
    case Failure::kNoDirectory:
      return nullptr;
    default:
      return std::make_unique<FakeDirectory>(this, "");
  }
}

// Shared, so a test can keep the very array Init sorts and check its new order.
cc::CatEntry_Array_Access Entries(std::vector<cc::CatEntry> entries) {
  return std::make_shared<cc::CatEntry_Array>(std::move(entries));
}

std::shared_ptr<FakeCatalog> Fake(
    Probe* probe, FakeCatalog::Failure failure = FakeCatalog::Failure::kNone) {
  return std::make_shared<FakeCatalog>(probe, failure);
}

// A URL is in a mount when it begins with the mount text, byte by byte and case-sensitive, so
// "/photos2/" is in "/photos" and "/photos/" is in "/ph". Translate cuts the mount text off and
// keeps a leading "/", giving "/" when nothing is left.
TEST(CompositeCatalogTest, IsInAndTranslate) {
  struct Case {
    std::string url, mount;
    bool in;
    std::string translated;
  } cases[] = {
      {"/photos/", "/ph", true, "/otos/"},
      {"/photos/x", "/ph", true, "/otos/x"},
      {"/photos", "/photos", true, "/"},
      {"/photos/", "/photos", true, "/"},
      {"/photos2/", "/photos", true, "/2/"},
      {"/photos/2007/", "/photos", true, "/2007/"},
      {"/a/b", "/", true, "/a/b"},
      {"anything", "", true, "/anything"},
      {"", "", true, "/"},
      {"/Photos/", "/photos", false, ""},
      {"/pho", "/photos", false, ""},
      {"/ph", "/ph  ", true, "/"},  // shorter URL padded with blanks
      {"/ph ", "/ph  ", true, "/"},
      {"/phx", "/ph  ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.url + "] in [" + c.mount + "]");
    EXPECT_EQ(cc::Is_In(c.url, c.mount), c.in);
    cc::CatEntry entry{nullptr, c.mount};
    if (c.in) {
      EXPECT_EQ(cc::Translate(c.url, entry), c.translated);
    } else {
      EXPECT_THROW(cc::Translate(c.url, entry),
                   cc::translate::Error_Translation);
    }
  }
  // Translating a URL outside the mount throws Error_Translation, whose Name and Message are fixed
  // texts checked here.
  try {
    cc::Translate("/x", cc::CatEntry{nullptr, "/y"});
    ADD_FAILURE();
  } catch (const cc::translate::Error_Translation& e) {
    EXPECT_EQ(e.Name(), "VEK.COMPOSITECATALOG.TRANSLATE.ERROR_TRANSLATION");
    EXPECT_EQ(e.Message(), "vek-compositecatalog:93");
  }
}

// Init sorts the caller's array itself, in descending byte order with bytes taken as unsigned, so
// any mount precedes every mount that is a prefix of it and "" comes last. It logs one line per
// mount in that order, and Close reaches all six mounted catalogs.
TEST(CompositeCatalogTest, InitSortsTheCallersEntriesAndLogsEachMount) {
  Probe probe;
  auto first_photos = Fake(&probe);
  auto second_photos = Fake(&probe);
  auto entries = Entries({{Fake(&probe), "/"},
                          {first_photos, "/photos"},
                          {Fake(&probe), ""},
                          {Fake(&probe), "/a"},
                          {second_photos, "/photos"},
                          {Fake(&probe), "/\xE9t\xE9"}});
  cc::Catalog_Access catalog;
  std::string written;
  {
    test_support::Log_Capture log;
    catalog = cc::Init(nullptr, entries);
    written = log.Text();
  }

  std::vector<std::string> order;
  for (const cc::CatEntry& e : *entries) order.push_back(e.MountedPoint);
  EXPECT_EQ(order, (std::vector<std::string>{"/\xE9t\xE9", "/photos", "/photos",
                                             "/a", "/", ""}));
  // Equal mount points keep their configured order.
  EXPECT_EQ((*entries)[1].C, first_photos);
  EXPECT_EQ((*entries)[2].C, second_photos);
  EXPECT_EQ(&catalog->MountedCatalogs(), entries.get());

  // Each line is searched from the end of the last one found, so the lines must appear in sorted
  // order.
  std::size_t at = 0;
  for (const std::string& mount : order) {
    std::string line =
        "INFO - [CompositeCatalog:Init]  Mounted Catalog " + mount + "\n";
    std::size_t found = written.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << written;
    at = found + line.size();
  }

  catalog->Close();
  EXPECT_EQ(probe.closes, 6);

  // A null array and an entry without a catalog are both refused.
  EXPECT_THROW(cc::Init(nullptr, nullptr), base::Constraint_Error);
  EXPECT_THROW(cc::Init(nullptr, Entries({{nullptr, "/"}})),
               base::Constraint_Error);
}

// Mounts "/" and "/photos" over two trees:
//   photos tree: 2007/{p1.jpg,p2.jpg}, old/
//   root tree:   top.jpg, photos/2007/r1.jpg
class TwoMountsTest : public testing::Test {
 protected:
  // Entries are given with "/" first; after Init, "/photos" leads.
  void SetUp() override {
    photos_ = temp_.Path().string() + "/photos_tree";
    root_ = temp_.Path().string() + "/root_tree";
    Touch(photos_ + "/2007/p1.jpg");
    Touch(photos_ + "/2007/p2.jpg");
    fs::create_directories(photos_ + "/old");
    Touch(root_ + "/top.jpg");
    Touch(root_ + "/photos/2007/r1.jpg");
    entries_ = Entries({{vek::filecatalog::Init(nullptr, root_), "/"},
                        {vek::filecatalog::Init(nullptr, photos_), "/photos"}});
    catalog_ = cc::Init(nullptr, entries_);
  }

  TempDir temp_;
  std::string photos_;
  std::string root_;
  cc::CatEntry_Array_Access entries_;
  cc::Catalog_Access catalog_;
};

TEST_F(TwoMountsTest, RootDirectoryIsJustAUrl) {
  EXPECT_EQ((*entries_)[0].MountedPoint, "/photos");
  // Both the empty URL and "/" become the root: URL "/", an empty name and no date.
  for (const std::string url : {"", "/"}) {
    SCOPED_TRACE("[" + url + "]");
    auto dir = catalog_->Get_Directory(url);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(static_cast<cc::Directory&>(*dir).URL(), "/");
    EXPECT_EQ(dir->Get_Name(), "");
    EXPECT_EQ(dir->Get_Timestamp(), No_Timestamp);
  }
  // Any text makes a directory; a trailing "/" stays.
  auto nowhere = catalog_->Get_Directory("/no/such/place/");
  ASSERT_NE(nowhere, nullptr);
  EXPECT_EQ(static_cast<cc::Directory&>(*nowhere).URL(), "/no/such/place/");
  EXPECT_EQ(nowhere->Get_Name(), "place");
  EXPECT_EQ(nowhere->Get_Timestamp(), No_Timestamp);
  EXPECT_EQ(nowhere->Get_ImageList().Length(), 0u);
}

TEST_F(TwoMountsTest, RootListsTheMountPointAndTheTreesDirectory) {
  // Sets August 5, 2007, 14:03:09 UTC (tm_mon counts from 0) as the modification time of the root
  // tree's photos directory.
  std::tm utc{};
  utc.tm_year = 2007 - 1900;
  utc.tm_mon = 7;
  utc.tm_mday = 5;
  utc.tm_hour = 14;
  utc.tm_min = 3;
  utc.tm_sec = 9;
  timespec times[2] = {{timegm(&utc), 0}, {timegm(&utc), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/photos").c_str(), times, 0), 0);

  auto root = catalog_->Get_Directory("/");
  vek::catalog::DC dirs = root->Get_SubDirList();
  // "/photos" appears twice: first the mount point, which has no date, then the root tree's own
  // photos directory, dated from the disk.
  EXPECT_EQ(Urls(dirs), (std::vector<std::string>{"/photos", "/photos"}));
  ASSERT_EQ(dirs.Length(), 2u);
  EXPECT_EQ(dirs.Item(1)->Get_Name(), "photos");
  EXPECT_EQ(dirs.Item(1)->Get_Timestamp(), No_Timestamp);  // mount point
  EXPECT_EQ(dirs.Item(2)->Get_Timestamp(),
            vek::catalog::To_Timestamp(2007, 8, 5, 14, 3, 9));  // from disk

  // Only the root tree's pictures are listed at "/".
  vek::catalog::IC images = root->Get_ImageList();
  EXPECT_EQ(Urls(images), (std::vector<std::string>{"/top.jpg"}));
}

// One call gives both lists as the two operations do, mount points
// included, for the root, a mount and a merged directory; and their names.
TEST_F(TwoMountsTest, BothListsAtOnceEqualTheTwoListings) {
  for (const std::string url : {"/", "/photos", "/photos/2007/", "/none/"}) {
    SCOPED_TRACE(url);
    auto dir = catalog_->Get_Directory(url);
    vek::catalog::DC dirs;
    vek::catalog::IC images;
    // Get_Lists fills both collections in one call; they must match the separate listings URL for
    // URL and in order, and Get_Names must give the same names.
    dir->Get_Lists(dirs, images);
    vek::catalog::DC each_dirs = dir->Get_SubDirList();
    vek::catalog::IC each_images = dir->Get_ImageList();
    EXPECT_EQ(Urls(dirs), Urls(each_dirs));
    EXPECT_EQ(Urls(images), Urls(each_images));
    std::vector<std::string> dir_names;
    std::vector<std::string> image_names;
    dir->Get_Names(dir_names, image_names);
    std::vector<std::string> expected_dirs;
    for (const auto& each : each_dirs.Col()) {
      expected_dirs.push_back(each->Get_Name());
    }
    std::vector<std::string> expected_images;
    for (const auto& each : each_images.Col()) {
      expected_images.push_back(each->Get_Name());
    }
    EXPECT_EQ(dir_names, expected_dirs);
    EXPECT_EQ(image_names, expected_images);
  }
}

// A listing of sub-directories tells whether it found the directory: in a
// covering mount, or as the parent of a mount point; "/" always. Both
// listings tell it alike.
TEST_F(TwoMountsTest, ListingsTellWhetherTheDirectoryWasFound) {
  struct Case {
    const char* url;
    bool found;
  } cases[] = {
      {"/", true},
      {"", true},
      {"/photos", true},
      {"/photos/", true},
      {"/photos/2007", true},
      {"/photos/old/", true},
      {"/none", false},
      {"/none/", false},
      {"/photos/none/", false},
      {"/pho", false},
      {"/top.jpg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto dir = catalog_->Get_Directory(c.url);
    // Was_Found reports true until a listing has looked.
    EXPECT_TRUE(dir->Was_Found());  // nothing listed yet
    vek::catalog::DC dirs;
    vek::catalog::IC images;
    dir->Get_Lists(dirs, images);
    EXPECT_EQ(dir->Was_Found(), c.found);
    // When the directory is not found, the listing must also be empty.
    EXPECT_EQ(dir->Get_SubDirList().Length() > 0 || c.found, c.found);
    EXPECT_EQ(dir->Was_Found(), c.found);
    dir->Get_ImageList();
    EXPECT_EQ(dir->Was_Found(), c.found);
  }
  // Without a mount at "/", a parent of a mount point only.
  auto catalog = cc::Init(
      nullptr,
      Entries({{vek::filecatalog::Init(nullptr, photos_), "/photos"}}));
  for (const Case& c :
       {Case{"/", true}, Case{"/photos/2007/", true}, Case{"/2007/", false}}) {
    SCOPED_TRACE(std::string("only /photos: ") + c.url);
    // "/" is the parent of the mount point and "/photos/2007/" lies inside the mount; "/2007/" is
    // neither.
    auto dir = catalog->Get_Directory(c.url);
    dir->Get_SubDirList();
    EXPECT_EQ(dir->Was_Found(), c.found);
  }
}

TEST_F(TwoMountsTest, ListingsMergeEveryCoveringMountLongestFirst) {
  // "/photos" is asked before "/", so p1 and p2 come first, in an order the test does not fix, and
  // then r1 from the root tree.
  auto dir = catalog_->Get_Directory("/photos/2007/");
  vek::catalog::IC images = dir->Get_ImageList();
  ASSERT_EQ(images.Length(), 3u);
  EXPECT_EQ(images.Item(3)->Get_Name(), "r1.jpg");
  std::vector<std::string> first_two = {images.Item(1)->Get_Name(),
                                        images.Item(2)->Get_Name()};
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"p1.jpg", "p2.jpg"}));
  // The wrapper gives the composite URL and forwards the content type of the file catalog's
  // picture.
  EXPECT_EQ(static_cast<cc::Image&>(*images.Item(3)).URL(),
            "/photos/2007/r1.jpg");
  EXPECT_EQ(images.Item(3)->Get_Content_Type(), "image/jpeg");

  // /photos lists the photos tree's sub-directories, then the root tree's
  // photos/ ones; /photos/ (trailing "/") the same.
  for (const std::string url : {"/photos", "/photos/"}) {
    SCOPED_TRACE(url);
    vek::catalog::DC dirs = catalog_->Get_Directory(url)->Get_SubDirList();
    std::vector<std::string> urls = Urls(dirs);
    ASSERT_EQ(urls.size(), 3u);
    // The root tree's photos/2007 comes last, and the photos tree's two sub-directories come first
    // in either order. The URLs carry no trailing "/" even when the directory's URL did.
    EXPECT_EQ(urls[2], "/photos/2007");
    std::sort(urls.begin(), urls.begin() + 2);
    EXPECT_EQ(urls[0], "/photos/2007");
    EXPECT_EQ(urls[1], "/photos/old");
  }

  // A mount without the directory contributes nothing.
  vek::catalog::IC old =
      catalog_->Get_Directory("/photos/old/")->Get_ImageList();
  EXPECT_EQ(old.Length(), 0u);
}

TEST_F(TwoMountsTest, GetImageAsksOnlyTheFirstCoveringMount) {
  auto found = catalog_->Get_Image("/photos/2007/p1.jpg");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Get_Name(), "p1.jpg");
  // The mount's own picture, not a wrapper.
  EXPECT_NE(dynamic_cast<vek::filecatalog::Image*>(found.get()), nullptr);
  EXPECT_NE(catalog_->Get_Image("/top.jpg"), nullptr);
  // The root tree holds r1.jpg, but /photos answers.
  EXPECT_EQ(catalog_->Get_Image("/photos/2007/r1.jpg"), nullptr);

  // With the photos tree's 2007 directory gone, the first covering mount raises Image_Not_Found
  // and no other mount is tried.
  fs::remove_all(photos_ + "/2007");
  EXPECT_THROW(catalog_->Get_Image("/photos/2007/r1.jpg"),
               cc::get_image::Image_Not_Found);
  // The listing treats the same case as a failing mount.
  vek::catalog::IC images =
      catalog_->Get_Directory("/photos/2007/")->Get_ImageList();
  EXPECT_EQ(Names(images), (std::vector<std::string>{"r1.jpg"}));

  // No URL climbs out of a tree.
  Touch(temp_.Path().string() + "/secret.jpg");
  EXPECT_THROW(catalog_->Get_Image("/../secret.jpg"),
               cc::get_image::Image_Not_Found);
  EXPECT_THROW(catalog_->Get_Image("/photos/../../secret.jpg"),
               cc::get_image::Image_Not_Found);
  // A directory above the root lists nothing.
  EXPECT_EQ(catalog_->Get_Directory("/../")->Get_ImageList().Length(), 0u);
}

// Sorts a copy, for lists whose order the test does not fix.
std::vector<std::string> Sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// What a lookup gave: the picture's name and file, none, or the failure.
std::string Outcome(
    const std::function<vek::catalog::Image_Wide_Access()>& lookup) {
  // Only Image_Not_Found is turned into text; any other exception leaves the lambda and fails the
  // test. The file path shows which tree answered, so two lookups agree only when they found the
  // same file.
  try {
    vek::catalog::Image_Wide_Access image = lookup();
    if (image == nullptr) return "none";
    return "found " + image->Get_Name() + " at " +
           vek::filecatalog::To_File_Path(
               dynamic_cast<const vek::filecatalog::Image&>(*image));
  } catch (const cc::get_image::Image_Not_Found& error) {
    return "not found: " + error.Message();
  }
}

TEST_F(TwoMountsTest, FindImageAnswersAsTheDirectoryWould) {
  Touch(temp_.Path().string() + "/secret.jpg");
  struct Case {
    std::string dir, name;
  } cases[] = {
      {"", "top.jpg"},
      {"/", "top.jpg"},
      {"/photos/2007/", "p1.jpg"},
      {"/photos/2007", "p2.jpg"},
      {"/photos/2007/", "r1.jpg"},
      {"/photos/2008/", "p1.jpg"},
      {"x/", "a.jpg"},
      {"/../", "secret.jpg"},
      {"/", "../secret.jpg"},
      {"/photos/", "2007/p1.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.dir + "] " + c.name);
    // The directory's own lookup is the reference that Find_Image must match, for hits, nulls,
    // misses and names holding ".." or a slash.
    const std::string expected = Outcome(
        [&] { return catalog_->Get_Directory(c.dir)->Get_Image(c.name); });
    EXPECT_EQ(Outcome([&] { return catalog_->Find_Image(c.dir, c.name); }),
              expected);
  }
  // The hit under "/photos/2007/" is the photos tree's file, not one from the root tree.
  EXPECT_EQ(
      Outcome([&] { return catalog_->Find_Image("/photos/2007/", "p1.jpg"); }),
      "found p1.jpg at " + photos_ + "/2007/p1.jpg");
}

TEST_F(TwoMountsTest, UnitOperationsHandOnToTheDirectory) {
  // kNull means the mount has the directory but not the picture; kNotFound means the first
  // covering mount lacks the directory, or no mount covers it.
  enum class Lookup { kFound, kNull, kNotFound };
  struct Case {
    std::string dir;
    std::vector<std::string> images, subdirs;  // sorted
    std::string name;
    Lookup lookup;
  } cases[] = {
      {"/", {"/top.jpg"}, {"/photos", "/photos"}, "top.jpg", Lookup::kFound},
      {"/photos",
       {},
       {"/photos/2007", "/photos/2007", "/photos/old"},
       "p1.jpg",
       Lookup::kNull},
      {"/photos/2007/",
       {"/photos/2007/p1.jpg", "/photos/2007/p2.jpg", "/photos/2007/r1.jpg"},
       {},
       "p2.jpg",
       Lookup::kFound},
      // Only the /photos mount is asked, and it has no 2008.
      {"/photos/2008/", {}, {}, "p1.jpg", Lookup::kNotFound},
      // No mount covers it.
      {"x/", {}, {}, "a.jpg", Lookup::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.dir + "] " + c.name);
    // The free functions take the catalog and a directory made by Create, and they must give what
    // the directory's own methods give.
    cc::Directory_Access dir = cc::Create(catalog_, c.dir);
    vek::catalog::IC images = cc::Get_ImageList(catalog_, dir);
    EXPECT_EQ(Sorted(Urls(images)), c.images);
    vek::catalog::DC subdirs = cc::Get_SubDirList(catalog_, dir);
    EXPECT_EQ(Sorted(Urls(subdirs)), c.subdirs);
    switch (c.lookup) {
      case Lookup::kFound: {
        auto image = cc::Get_Image(catalog_, dir, c.name);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->Get_Name(), c.name);
        break;
      }
      case Lookup::kNull:
        EXPECT_EQ(cc::Get_Image(catalog_, dir, c.name), nullptr);
        break;
      case Lookup::kNotFound:
        EXPECT_THROW(cc::Get_Image(catalog_, dir, c.name),
                     cc::get_image::Image_Not_Found);
        break;
    }
  }
  // A null directory is refused with Constraint_Error.
  EXPECT_THROW(cc::Get_ImageList(catalog_, nullptr), base::Constraint_Error);
}

TEST(CompositeCatalogTest, MountPointsShowOnlyDirectlyBelowAnExactUrl) {
  Probe probe;
  // Every mount answers null from Get_Directory, so only the mount points themselves show in
  // listings.
  auto catalog = cc::Init(
      nullptr,
      Entries(
          {{Fake(&probe, FakeCatalog::Failure::kNoDirectory), "/photos"},
           {Fake(&probe, FakeCatalog::Failure::kNoDirectory), "/videos"},
           {Fake(&probe, FakeCatalog::Failure::kNoDirectory), "/photos/old"}}));
  vek::catalog::DC root = catalog->Get_Directory("/")->Get_SubDirList();
  // Only mount points directly below the URL show, so "/photos/old", two levels down, does not.
  // "/videos" precedes "/photos" in the sorted mount order.
  EXPECT_EQ(Urls(root), (std::vector<std::string>{"/videos", "/photos"}));
  EXPECT_EQ(catalog->Get_Directory("/")->Get_ImageList().Length(), 0u);
  EXPECT_THROW(catalog->Get_Image("/x.jpg"), cc::get_image::Image_Not_Found);

  vek::catalog::DC photos = catalog->Get_Directory("/photos")->Get_SubDirList();
  EXPECT_EQ(Urls(photos), (std::vector<std::string>{"/photos/old"}));
  // With a trailing "/" the URL no longer equals "/photos" exactly, so no mount point is listed
  // under it.
  EXPECT_EQ(catalog->Get_Directory("/photos/")->Get_SubDirList().Length(), 0u);
}

TEST(CompositeCatalogTest, WithoutMountsEverythingIsEmpty) {
  // With no mounts, listings are empty and a lookup throws Image_Not_Found, whose Name and Message
  // are fixed texts.
  auto catalog = cc::Init(nullptr, Entries({}));
  auto root = catalog->Get_Directory("/");
  EXPECT_EQ(root->Get_ImageList().Length(), 0u);
  EXPECT_EQ(root->Get_SubDirList().Length(), 0u);
  try {
    root->Get_Image("a.jpg");
    ADD_FAILURE();
  } catch (const cc::get_image::Image_Not_Found& e) {
    EXPECT_EQ(e.Name(), "VEK.COMPOSITECATALOG.GET_IMAGE.IMAGE_NOT_FOUND");
    EXPECT_EQ(e.Message(), "vek-compositecatalog:292");
  }
  catalog->Close();
}

TEST(CompositeCatalogTest, AFailingMountContributesOnlyWhatItGaveBefore) {
  Probe probe;
  // Sorted order is "/a/b", "/a", "/", and each mount is asked for the URL with its mount point
  // cut off.
  auto catalog = cc::Init(
      nullptr,
      Entries({{Fake(&probe, FakeCatalog::Failure::kGetDirectory), "/a/b"},
               {Fake(&probe, FakeCatalog::Failure::kListing), "/a"},
               {Fake(&probe), "/"}}));
  auto dir = catalog->Get_Directory("/a/b/c");
  {
    vek::catalog::IC images = dir->Get_ImageList();
    // "/a/b" gave nothing, "/a" failed after wrapping f1.jpg (its f2.jpg
    // was released), "/" gave both.
    EXPECT_EQ(Urls(images),
              (std::vector<std::string>{"/a/b/c/f1.jpg", "/a/b/c/f1.jpg",
                                        "/a/b/c/f2.jpg"}));
    // Each live picture is held by a wrapper in images.
    EXPECT_EQ(probe.images_alive, 3);
    // Sub-directories come only from "/": "/a/b" gives no directory and "/a" throws while listing.
    vek::catalog::DC dirs = dir->Get_SubDirList();
    EXPECT_EQ(Urls(dirs), (std::vector<std::string>{"/a/b/c/fd"}));
  }
  EXPECT_EQ(probe.images_alive, 0);  // wrappers release their pictures
  // Both listings asked all three mounts, longest mount point first, so "/a/b/c" reached them as
  // "/c", "/b/c" and "/a/b/c".
  EXPECT_EQ(probe.asked, (std::vector<std::string>{"/c", "/b/c", "/a/b/c", "/c",
                                                   "/b/c", "/a/b/c"}));
  // The lookup has no such protection.
  EXPECT_THROW(dir->Get_Image("x.jpg"), std::runtime_error);
}

TEST(CompositeCatalogTest, WrappersAndMappedDirectoriesForward) {
  Probe probe;
  // A single fake is mounted at "/m", so "/m/" maps to the fake's root directory.
  auto catalog = cc::Init(nullptr, Entries({{Fake(&probe), "/m"}}));
  auto dir = catalog->Get_Directory("/m/");
  vek::catalog::IC images = dir->Get_ImageList();
  ASSERT_EQ(images.Length(), 2u);
  // The wrapper forwards name, content type, comment, date and thumbnail to the fake picture;
  // Create_Thumbnail(7) gives seven columns.
  vek::catalog::Image& wrapper = *images.Item(1);
  EXPECT_EQ(wrapper.Get_Name(), "f1.jpg");
  EXPECT_EQ(wrapper.Get_Content_Type(), "image/fake");
  EXPECT_EQ(wrapper.Comment(), "comment of f1.jpg");
  EXPECT_EQ(wrapper.Get_Timestamp(),
            vek::catalog::To_Timestamp(2007, 8, 5, 14, 3, 9));
  EXPECT_EQ(wrapper.Create_Thumbnail(7).Columns(), 7);
  // Free destroys the wrappers, and with them the fake pictures.
  vek::catalog::Free(images);
  EXPECT_EQ(probe.images_alive, 0);

  vek::catalog::DC dirs = dir->Get_SubDirList();
  ASSERT_EQ(dirs.Length(), 1u);
  vek::catalog::Directory& listed = *dirs.Item(1);
  // A listed sub-directory keeps the mount's directory, so its date is the fake's. A sub-directory
  // taken from it is mapped as well, with its URL extended and the same date.
  EXPECT_EQ(listed.Get_Timestamp(),
            vek::catalog::To_Timestamp(2001, 2, 3, 4, 5, 6));
  auto sub = listed.Get_Sub_Directory("deeper");
  EXPECT_EQ(static_cast<cc::Directory&>(*sub).URL(), "/m/fd/deeper");
  EXPECT_EQ(sub->Get_Timestamp(),
            vek::catalog::To_Timestamp(2001, 2, 3, 4, 5, 6));
  // Without a mapped directory there is no date.
  auto plain = dir->Get_Sub_Directory("deeper");
  EXPECT_EQ(static_cast<cc::Directory&>(*plain).URL(), "/m/deeper");
  EXPECT_EQ(plain->Get_Timestamp(), No_Timestamp);
}

}  // namespace
