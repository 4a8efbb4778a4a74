/*
 * Tests a file-system picture catalogue built by vek::filecatalog::Init over a root directory,
 * plus the thumbnail-size arithmetic it relies on. Fixtures build real trees in temporary
 * directories, and each test asks the catalogue for directories, pictures, lists, timestamps,
 * content and comments, then checks the answers against the disk. Expected list orders come from
 * the directory's own listing order, never from a sort. Most tests change files after a lookup to
 * show which calls look at the disk again and which keep what their lookup saw. The thumbnail
 * tests encode JPEGs once per suite and check both ComputeThumbnailGeometry and the decoded
 * thumbnails against the same worked sizes.
 */
#include "catalog/file_catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "catalog/thumbnail_geometry.h"
#include "jpeg/tarsel.h"
#include "support/temp_dir.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

namespace fs = std::filesystem;
using vek::filecatalog::Catalog_Access;

using TempDir = test_support::Temp_Dir;

// Opens in binary mode so NUL, CR and LF bytes are written as given. A failed write ends only this
// helper, so the caller goes on after the reported failure.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Copies every byte up to end of stream, embedded NULs included, so whole content can be compared
// exactly.
std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Entry names as the system lists them, without "." and "..".
std::vector<std::string> ListingOrder(const std::string& dir) {
  // Filenames come in the order directory_iterator yields them. The catalogue is expected to keep
  // this order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

// Gathers Get_Name of each picture in the list's collection order. The overload below does the
// same for directories.
std::vector<std::string> Names(vek::catalog::IC& list) {
  std::vector<std::string> names;
  for (auto& image : list.Col()) names.push_back(image->Get_Name());
  return names;
}

std::vector<std::string> Names(vek::catalog::DC& list) {
  std::vector<std::string> names;
  for (auto& dir : list.Col()) names.push_back(dir->Get_Name());
  return names;
}

// Filters the real listing down to wanted, so the expectation follows the file system's order, not
// the order written in the test.
std::vector<std::string> InListingOrder(const std::string& dir,
                                        std::vector<std::string> wanted) {
  std::vector<std::string> ordered;
  for (const std::string& name : ListingOrder(dir)) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) {
      ordered.push_back(name);
    }
  }
  // Fails when a wanted name is absent from the listing, or is written twice in wanted, so a
  // fixture typo cannot pass unnoticed.
  EXPECT_EQ(ordered.size(), wanted.size());
  return ordered;
}

// Both entries of times are set, access and modification alike. Flags 0 follows symbolic links,
// and AT_FDCWD resolves relative paths against the working directory.
void SetModificationTime(const std::string& path, std::tm utc) {
  timespec times[2];
  // timegm reads the broken-down time as UTC, so results do not depend on the machine's time zone.
  times[0].tv_sec = timegm(&utc);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Takes calendar numbers as people write them. Utc(2007, 8, 5, ...) stores tm_year 107 and tm_mon
// 7, because std::tm counts years from 1900 and months from 0.
std::tm Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// root/ holds the name cases; outside/ sits next to it.
class FileCatalogTest : public testing::Test {
 protected:
  // Builds a fresh tree for every test. Each file's content is its own name, so content checks can
  // tell the files apart.
  void SetUp() override {
    root_ = temp_.Path().string() + "/root";
    // d.jpg is a directory whose name looks like a picture. It must be listed as a subdirectory
    // and never as a picture.
    fs::create_directories(root_ + "/d.jpg");
    fs::create_directories(root_ + "/.thumbs");
    fs::create_directories(root_ + "/sub/deeper");
    fs::create_directories(temp_.Path().string() + "/outside");
    // The names mix case and dot placement: upper- and mixed-case endings, "jpg" without a dot, a
    // bare "jpg", a ".jpeg" ending, a hidden file and a non-picture.
    for (const char* name : {"a.jpg", "B.JPG", "c.Jpg", "scanjpg", "x.jpeg",
                             "jpg", ".hidden.jpg", "notes.txt"}) {
      WriteFile(root_ + "/" + name, name);
    }
    WriteFile(root_ + "/sub/s.jpg", "s");
    WriteFile(temp_.Path().string() + "/outside/secret.jpg", "secret");
    // The catalogue is created only after the tree exists, and it is created anew for each test.
    catalog_ = vek::filecatalog::Init(nullptr, root_);
  }

  TempDir temp_;
  std::string root_;
  Catalog_Access catalog_;
};

// The root answers the same to "" and "/". The picture list holds the names ending in "jpg" in any
// case, with or without a dot, including the hidden one. It leaves out x.jpeg, the bare "jpg" and
// notes.txt. The directory list leaves out the hidden .thumbs.
TEST_F(FileCatalogTest, ListsPicturesAndVisibleSubDirectoriesInListingOrder) {
  for (const std::string url : {"", "/"}) {
    SCOPED_TRACE("[" + url + "]");
    auto dir = catalog_->Get_Directory(url);
    ASSERT_NE(dir, nullptr);
    vek::catalog::IC images = dir->Get_ImageList();
    EXPECT_EQ(Names(images), InListingOrder(root_, {"a.jpg", "B.JPG", "c.Jpg",
                                                    "scanjpg", ".hidden.jpg"}));
    vek::catalog::DC dirs = dir->Get_SubDirList();
    EXPECT_EQ(Names(dirs), InListingOrder(root_, {"d.jpg", "sub"}));
  }

  // Entries listed below the root carry URLs relative to it; below a
  // directory made from "/sub/" they begin with it.
  auto root = catalog_->Get_Directory("/");
  vek::catalog::DC dirs = root->Get_SubDirList();
  // Only the "sub" entry is examined. The cast assumes the catalogue hands out
  // vek::filecatalog::Directory objects.
  for (auto& d : dirs.Col()) {
    if (d->Get_Name() != "sub") continue;
    auto& sub = static_cast<vek::filecatalog::Directory&>(*d);
    EXPECT_EQ(vek::filecatalog::URL(sub), "sub");
    vek::catalog::DC deeper = sub.Get_SubDirList();
    ASSERT_EQ(deeper.Length(), 1u);
    // Item is 1-based: a list of Length 1 holds its only element at Item(1).
    EXPECT_EQ(vek::filecatalog::URL(
                  static_cast<vek::filecatalog::Directory&>(*deeper.Item(1))),
              "sub/deeper");
    vek::catalog::IC images = sub.Get_ImageList();
    ASSERT_EQ(images.Length(), 1u);
    EXPECT_EQ(vek::filecatalog::To_File_Path(
                  static_cast<vek::filecatalog::Image&>(*images.Item(1))),
              root_ + "/sub/s.jpg");
  }
  // When the directory is looked up by an absolute URL, its pictures keep the leading "/", unlike
  // the relative "sub" URL built from the listing above.
  auto sub = catalog_->Get_Directory("/sub/");
  vek::catalog::IC images = sub->Get_ImageList();
  ASSERT_EQ(images.Length(), 1u);
  auto& image = static_cast<vek::filecatalog::Image&>(*images.Item(1));
  EXPECT_EQ(vek::filecatalog::URL(image), "/sub/s.jpg");
  EXPECT_EQ(vek::filecatalog::To_File_Path(image), root_ + "/sub/s.jpg");
}

// Entries the listing calls regular files are taken as such; links (and
// entries of unknown type) are still asked whether they open as directories,
// and are pictures only when they lead to a regular file.
TEST_F(FileCatalogTest, LinksAreJudgedByWhatTheyReach) {
  // Two links reach a directory: one with a plain name and one with a picture-like name. One link
  // reaches a picture, and one dangles. The dangling link must appear in neither list.
  fs::create_symlink(root_ + "/sub", root_ + "/linked_dir");
  fs::create_symlink(root_ + "/sub", root_ + "/dirlink.jpg");
  fs::create_symlink(root_ + "/a.jpg", root_ + "/linked.jpg");
  fs::create_symlink(root_ + "/missing", root_ + "/dangling.jpg");
  auto dir = catalog_->Get_Directory("/");
  ASSERT_NE(dir, nullptr);
  vek::catalog::IC images = dir->Get_ImageList();
  EXPECT_EQ(Names(images),
            InListingOrder(root_, {"a.jpg", "B.JPG", "c.Jpg", "scanjpg",
                                   ".hidden.jpg", "linked.jpg"}));
  vek::catalog::DC dirs = dir->Get_SubDirList();
  EXPECT_EQ(Names(dirs), InListingOrder(root_, {"d.jpg", "sub", "linked_dir",
                                                "dirlink.jpg"}));
  // Both lists from one listing are the same lists, and so are their names.
  vek::catalog::DC both_dirs;
  vek::catalog::IC both_images;
  // Get_Lists fills both lists from a single read of the directory.
  dir->Get_Lists(both_dirs, both_images);
  EXPECT_EQ(Names(both_dirs), Names(dirs));
  EXPECT_EQ(Names(both_images), Names(images));
  // Both vectors start non-empty, so the test shows that Get_Names replaces their contents rather
  // than appending to them.
  std::vector<std::string> dir_names = {"stale"};
  std::vector<std::string> image_names = {"stale"};
  dir->Get_Names(dir_names, image_names);
  EXPECT_EQ(dir_names, Names(dirs));
  EXPECT_EQ(image_names, Names(images));
}

// Get_Name is the URL's last element, and it is empty for the root or when the URL ends in "/".
// The directory's URL drops a trailing "/" and keeps a leading one. The hidden .thumbs is
// reachable by URL even though listings leave it out. A regular file or a missing path gives null.
TEST_F(FileCatalogTest, GetDirectoryNamesAndMisses) {
  struct Case {
    std::string url;
    bool found;
    std::string name, url_of_dir;
  } cases[] = {
      {"/sub/", true, "", "/sub"},
      {"/sub", true, "sub", "/sub"},
      {"sub/deeper", true, "deeper", "sub/deeper"},
      {"/", true, "", ""},
      {"", true, "", ""},
      {"/.thumbs", true, ".thumbs", "/.thumbs"},
      {"/a.jpg", false, "", ""},
      {"/missing/", false, "", ""},
  };
  // The trace shows the URL in brackets so that an empty URL is visible in failure output.
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.url + "]");
    auto dir = catalog_->Get_Directory(c.url);
    ASSERT_EQ(dir != nullptr, c.found);
    if (!dir) continue;
    EXPECT_EQ(dir->Get_Name(), c.name);
    EXPECT_EQ(
        vek::filecatalog::URL(static_cast<vek::filecatalog::Directory&>(*dir)),
        c.url_of_dir);
  }
}

// Get_Image accepts names the listing would skip ("jpg") and names holding a "/" ("sub/s.jpg"). It
// still refuses a directory, a missing file and other endings. Found pictures report the name
// exactly as asked, and the content type image/jpeg.
TEST_F(FileCatalogTest, GetImageAndGetSubDirectory) {
  auto root = catalog_->Get_Directory("/");
  struct Case {
    std::string name;
    bool found;
  } images[] = {
      {"a.jpg", true},      {"B.JPG", true},     {"scanjpg", true},
      {"jpg", true},  // the length test is on the whole disk path
      {"x.jpeg", false},    {"d.jpg", false},    {"missing.jpg", false},
      {"notes.txt", false}, {"sub/s.jpg", true}, {".hidden.jpg", true},
  };
  for (const Case& c : images) {
    SCOPED_TRACE(c.name);
    // The picture lookup and the subdirectory lookup are two separate calls: d.jpg is refused here
    // but found by Get_Sub_Directory below.
    auto image = root->Get_Image(c.name);
    ASSERT_EQ(image != nullptr, c.found);
    if (image) {
      EXPECT_EQ(image->Get_Name(), c.name);
      EXPECT_EQ(image->Get_Content_Type(), "image/jpeg");
    }
  }

  struct SubCase {
    std::string name;
    bool found;
  } subs[] = {{"sub", true},    {".thumbs", true},  {"d.jpg", true},
              {"a.jpg", false}, {"missing", false}, {"sub/deeper", true}};
  for (const SubCase& c : subs) {
    SCOPED_TRACE(c.name);
    auto sub = root->Get_Sub_Directory(c.name);
    ASSERT_EQ(sub != nullptr, c.found);
    if (sub) {
      EXPECT_EQ(sub->Get_Name(), c.name);
    }
  }
  // A subdirectory's disk path is the root joined with its name, hidden or not.
  auto thumbs = root->Get_Sub_Directory(".thumbs");
  EXPECT_EQ(vek::filecatalog::To_File_Path(
                static_cast<vek::filecatalog::Directory&>(*thumbs)),
            root_ + "/.thumbs");
}

// What a lookup gave: "no directory", "none" or the picture's disk path.
std::string Outcome(
    const std::optional<vek::catalog::Image_Wide_Access>& found) {
  // Keeps "the directory was not found" apart from "the directory was found but the picture was
  // not", so the two misses are not confused in comparisons.
  if (!found) return "no directory";
  if (*found == nullptr) return "none";
  return vek::filecatalog::To_File_Path(
      dynamic_cast<const vek::filecatalog::Image&>(**found));
}

// Get_Image_In on a catalogue must give the same outcome as Get_Directory followed by Get_Image.
// Each case computes its expectation through that two-step path, covering misses, files used as
// directories and ".." names.
TEST_F(FileCatalogTest, ImageInADirectoryAsTheDirectoryFindsIt) {
  struct Case {
    std::string dir, name;
  } cases[] = {
      {"/", "a.jpg"},
      {"", "B.JPG"},
      {"/sub/", "s.jpg"},
      {"/sub", "s.jpg"},
      {"sub/", "s.jpg"},
      {"/", "d.jpg"},
      {"/", "notes.txt"},
      {"/", "missing.jpg"},
      {"/missing/", "a.jpg"},
      {"/a.jpg/", "x.jpg"},
      {"/../outside/", "secret.jpg"},
      {"/sub/", "../a.jpg"},
      {"/", "sub/s.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.dir + "] " + c.name);
    auto directory = catalog_->Get_Directory(c.dir);
    const std::string expected = directory == nullptr
                                     ? "no directory"
                                     : Outcome(directory->Get_Image(c.name));
    // Both paths go through Outcome, so a found picture is compared by disk path and a miss by its
    // kind.
    EXPECT_EQ(Outcome(catalog_->Get_Image_In(c.dir, c.name)), expected);
  }
  EXPECT_EQ(Outcome(catalog_->Get_Image_In("/sub/", "s.jpg")),
            root_ + "/sub/s.jpg");
}

// Directory URLs, picture names and subdirectory names are all checked. "/sub/.." and
// "sub/../a.jpg" would resolve inside the root, yet they are still refused.
TEST_F(FileCatalogTest, DotDotNeverLeavesTheRoot) {
  // Any ".." element is refused, also one that would stay inside.
  for (const std::string url : {"/../outside", "/../outside/", "../outside",
                                "/sub/../../outside", "/..", "..", "/sub/.."}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(catalog_->Get_Directory(url), nullptr);
  }
  auto root = catalog_->Get_Directory("/");
  auto sub = catalog_->Get_Directory("/sub/");
  for (const std::string name :
       {"../outside/secret.jpg", "../../outside/secret.jpg", "..",
        "sub/../a.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(root->Get_Image(name), nullptr);
    EXPECT_EQ(sub->Get_Image(name), nullptr);
  }
  EXPECT_EQ(root->Get_Sub_Directory(".."), nullptr);
  EXPECT_EQ(sub->Get_Sub_Directory("../../outside"), nullptr);

  // A directory object whose URL climbs out lists nothing.
  vek::filecatalog::Directory escaped(catalog_, "/../", "outside");
  // A Directory built directly from a climbing URL gives empty lists and no picture, rather than
  // reading the outside directory.
  EXPECT_EQ(escaped.Get_ImageList().Length(), 0u);
  EXPECT_EQ(escaped.Get_SubDirList().Length(), 0u);
  EXPECT_EQ(escaped.Get_Image("secret.jpg"), nullptr);

  // A NUL would cut the disk path short.
  EXPECT_EQ(root->Get_Image(std::string("notes.txt\0.jpg", 14)), nullptr);
  // The explicit lengths keep the NUL inside the std::string: 14 characters for "notes.txt\0.jpg"
  // and 7 for "/sub\0/x". Both lookups must fail rather than resolve the part before the NUL.
  EXPECT_EQ(catalog_->Get_Directory(std::string("/sub\0/x", 7)), nullptr);

  // Names that merely contain dots are ordinary.
  WriteFile(root_ + "/..a.jpg", "x");
  // "..a.jpg" is a single name element, not "..", so it is found.
  EXPECT_NE(root->Get_Image("..a.jpg"), nullptr);
}

// The Directory object outlives its disk directory. Its lists come back empty without throwing,
// but its timestamp throws File_Error.
TEST_F(FileCatalogTest, VanishedDirectoryListsNothing) {
  auto dir = catalog_->Get_Directory("/sub/deeper");
  ASSERT_NE(dir, nullptr);
  // Removal happens after the lookup, so the later calls must go back to the disk.
  fs::remove(root_ + "/sub/deeper");
  EXPECT_EQ(dir->Get_ImageList().Length(), 0u);
  EXPECT_EQ(dir->Get_SubDirList().Length(), 0u);
  EXPECT_THROW(dir->Get_Timestamp(), vek::filecatalog::File_Error);
}

// The modification times are set before the lookups, and the expected values are built with the
// same six numbers, so any time-zone shift would show up.
TEST_F(FileCatalogTest, TimestampsAreModificationTimesInUtc) {
  SetModificationTime(root_ + "/a.jpg", Utc(2007, 8, 5, 14, 3, 9));
  SetModificationTime(root_ + "/sub", Utc(1999, 12, 31, 23, 59, 58));
  auto root = catalog_->Get_Directory("/");
  EXPECT_EQ(root->Get_Image("a.jpg")->Get_Timestamp(),
            vek::catalog::To_Timestamp(2007, 8, 5, 14, 3, 9));
  EXPECT_EQ(catalog_->Get_Directory("/sub")->Get_Timestamp(),
            vek::catalog::To_Timestamp(1999, 12, 31, 23, 59, 58));

  // Outside the timestamp's years the split fails.
  SetModificationTime(root_ + "/B.JPG", Utc(2100, 1, 1, 0, 0, 0));
  // 2100-01-01 is one second past the last case accepted in TimestampSplitsTheWholeRangeOfYears,
  // 2099-12-31 23:59:59.
  EXPECT_THROW(root->Get_Image("B.JPG")->Get_Timestamp(),
               base::Constraint_Error);

  // A picture from a listing is examined when asked; one that is gone by
  // then fails.
  vek::catalog::IC listed = root->Get_ImageList();
  vek::catalog::Image_Wide_Access gone;
  // Item is 1-based, so the loop runs from 1 to Length inclusive. It moves the c.Jpg entry out of
  // the list.
  for (std::size_t i = 1; i <= listed.Length(); ++i) {
    if (listed.Item(i)->Get_Name() == "c.Jpg") gone = std::move(listed.Item(i));
  }
  ASSERT_NE(gone, nullptr);
  fs::remove(root_ + "/c.Jpg");
  EXPECT_THROW(gone->Get_Timestamp(), vek::filecatalog::File_Error);
}

// Looked_Up_State stays fixed at what the lookup saw, whereas Get_State and Get_Timestamp read the
// file afresh each time. The time is changed from 2007 to 2008 between the lookup and the calls to
// show the difference.
TEST_F(FileCatalogTest, APictureLookedUpKeepsWhatItsLookupSaw) {
  // The lookup examines the file once; a request asks its state right
  // after, without looking again, however often it asks.
  SetModificationTime(root_ + "/a.jpg", Utc(2007, 8, 5, 14, 3, 9));
  auto image = catalog_->Get_Directory("/")->Get_Image("a.jpg");
  SetModificationTime(root_ + "/a.jpg", Utc(2008, 1, 2, 3, 4, 5));
  const auto then = vek::catalog::To_Timestamp(2007, 8, 5, 14, 3, 9);
  const auto now = vek::catalog::To_Timestamp(2008, 1, 2, 3, 4, 5);
  EXPECT_EQ(image->Looked_Up_State().date, then);
  EXPECT_EQ(image->Looked_Up_State().date, then);
  // The date and the state look at the file now, in any order.
  EXPECT_EQ(image->Get_State().date, now);
  // Get_Timestamp, called after Get_State, also sees the new time. The following Looked_Up_State
  // call still returns the old one, so neither fresh read updates the stored state.
  EXPECT_EQ(image->Get_Timestamp(), now);
  EXPECT_EQ(image->Looked_Up_State().date, then);
  EXPECT_EQ(image->Get_State().size, image->Looked_Up_State().size);
  // A picture of a listing was not looked up: it looks now.
  auto listed = catalog_->Get_Directory("/")->Get_ImageList();
  // A picture taken from a listing had no lookup, so its Looked_Up_State reflects the file now and
  // reports the 2008 time.
  for (const auto& picture : listed.Col()) {
    if (picture->Get_Name() == "a.jpg") {
      EXPECT_EQ(picture->Looked_Up_State().date, now);
    }
  }
}

// Covers leap days (1960, 2000, 2024), the last second before 1970 (a negative count since the
// epoch), the epoch itself, 2038-01-19 03:14:08, which is one second past the largest signed
// 32-bit time, and the last accepted second of 2099.
TEST_F(FileCatalogTest, TimestampSplitsTheWholeRangeOfYears) {
  // File systems with 32-bit times hold nothing before 1901-12-13.
  struct Case {
    int year, month, day, hour, minute, second;
  } cases[] = {
      {1901, 12, 14, 0, 0, 0},    {1960, 2, 29, 23, 59, 59},
      {1969, 12, 31, 23, 59, 59}, {1970, 1, 1, 0, 0, 0},
      {2000, 2, 29, 12, 34, 56},  {2000, 12, 31, 23, 59, 59},
      {2024, 2, 29, 0, 0, 0},     {2038, 1, 19, 3, 14, 8},
      {2099, 12, 31, 23, 59, 59},
  };
  auto root = catalog_->Get_Directory("/");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                 << ":" << c.minute << ":" << c.second);
    // The same file is reused, and each case sets its time before a fresh Get_Image, so each case
    // reads its own time.
    SetModificationTime(root_ + "/a.jpg", Utc(c.year, c.month, c.day, c.hour,
                                              c.minute, c.second));
    EXPECT_EQ(root->Get_Image("a.jpg")->Get_Timestamp(),
              vek::catalog::To_Timestamp(c.year, c.month, c.day, c.hour,
                                         c.minute, c.second));
  }
}

// The bytes include a NUL and a CR LF pair, so any text-mode translation or C-string cut would
// change what is read back.
TEST_F(FileCatalogTest, ContentIsTheWholeFileOpenedAnew) {
  std::string bytes("\xFF\xD8\0binary\r\n\xFF\xD9", 12);
  WriteFile(root_ + "/sub/s.jpg", bytes);
  auto image = catalog_->Get_Directory("/sub")->Get_Image("s.jpg");
  // Each Get_Content call yields a new stream that starts at the first byte. Reading the first
  // stream to the end does not affect the second.
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<std::istream> content = image->Get_Content();
    EXPECT_EQ(ReadAll(*content), bytes);
  }
  fs::remove(root_ + "/sub/s.jpg");
  // After the file is removed, the next opening throws File_Error, which shows the content is
  // opened per call.
  EXPECT_THROW(image->Get_Content(), vek::filecatalog::File_Error);
}

// A client may read the message on an error page: it names the catalogue
// URL; the disk path is left to the detail, which only the log shows.
TEST_F(FileCatalogTest, FileErrorsNameTheUrlAndKeepTheDiskPathInTheDetail) {
  // The directory and the picture are looked up while they exist, and the files are removed
  // afterwards. Every case therefore fails at the disk, not at the lookup.
  auto directory = catalog_->Get_Directory("/sub");
  auto image = directory->Get_Image("s.jpg");
  ASSERT_NE(image, nullptr);
  fs::remove(root_ + "/sub/s.jpg");
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
    std::string disk_path;
  } cases[] = {
      {"date", [&] { image->Get_Timestamp(); },
       "vek-filecatalog: cannot examine /sub/s.jpg: No such file or directory",
       root_ + "/sub/s.jpg"},
      {"content", [&] { image->Open_Content(); },
       "vek-filecatalog: cannot open /sub/s.jpg: No such file or directory",
       root_ + "/sub/s.jpg"},
      {"comment", [&] { image->Comment(); },
       "vek-filecatalog: cannot open /sub/s.jpg.txt: No such file or "
       "directory",
       root_ + "/sub/s.jpg.txt"},
      {"directory date",
       [&] {
         // The cases run in array order, and this one removes the whole "sub" tree, so it comes
         // after the picture cases.
         fs::remove_all(root_ + "/sub");
         directory->Get_Timestamp();
       },
       "vek-filecatalog: cannot examine /sub: No such file or directory",
       root_ + "/sub"},
  };
  // For each call, Message shows the catalogue URL with the system's reason, Detail shows "file "
  // plus the disk path, and Information includes that detail on its own line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const vek::filecatalog::File_Error& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Detail(), "file " + c.disk_path);
      EXPECT_NE(e.Information().find("\nDetail: file " + c.disk_path),
                std::string::npos);
    }
  }
}

// The comment file is the picture's disk path with ".txt" appended. Reading joins its lines
// without their line breaks. Writing appends one line and needs the file to exist already.
TEST_F(FileCatalogTest, CommentReadsJoinedLinesAndAppendsToExistingFile) {
  auto image = catalog_->Get_Directory("/")->Get_Image("a.jpg");
  const std::string comment_file = root_ + "/a.jpg.txt";
  // With no comment file, both reading and appending throw File_Error.
  EXPECT_THROW(image->Comment(), vek::filecatalog::File_Error);
  EXPECT_THROW(image->Comment("new"), vek::filecatalog::File_Error);
  EXPECT_FALSE(fs::exists(comment_file));  // appending never creates it

  WriteFile(comment_file, "");
  EXPECT_EQ(image->Comment(), "");
  // A 700-character line must come back whole between the shorter lines. The last line has no
  // newline, and it is still read.
  const std::string long_line(700, 'x');
  WriteFile(comment_file, "ab\ncd\n" + long_line + "\nlast");
  EXPECT_EQ(image->Comment(), "abcd" + long_line + "last");

  // The file ends with a newline before the append, and the appended line gets its own newline,
  // giving "ab\ncd\n".
  WriteFile(comment_file, "ab\n");
  image->Comment("cd");
  std::ifstream in(comment_file);
  EXPECT_EQ(ReadAll(in), "ab\ncd\n");
  EXPECT_EQ(image->Comment(), "abcd");
}

TEST_F(FileCatalogTest, UnopenableDirectoryCountsAsNoDirectory) {
  // The superuser bypasses permission bits, so the refusals below could not be observed.
  if (geteuid() == 0) GTEST_SKIP() << "root opens every directory";
  fs::create_directories(root_ + "/locked.jpg");
  fs::create_directories(root_ + "/locked");
  // Mode 0 on both directories makes them impossible to open or search for anyone but the
  // superuser.
  ASSERT_EQ(chmod((root_ + "/locked.jpg").c_str(), 0), 0);
  ASSERT_EQ(chmod((root_ + "/locked").c_str(), 0), 0);
  auto root = catalog_->Get_Directory("/");
  vek::catalog::IC images = root->Get_ImageList();
  std::vector<std::string> names = Names(images);
  // A directory is no regular file: never a picture, opened or not.
  EXPECT_EQ(std::find(names.begin(), names.end(), "locked.jpg"), names.end());
  vek::catalog::DC dirs = root->Get_SubDirList();
  EXPECT_EQ(Names(dirs), InListingOrder(root_, {"d.jpg", "sub"}));
  // A directory that exists but cannot be opened is treated as missing by lookup as well as by
  // listing.
  EXPECT_EQ(root->Get_Sub_Directory("locked"), nullptr);
}

// A trailing "/" on the root and a leading "/" on the URL are merged into one. A trailing "/" on
// the URL is dropped. Inner doubled slashes are kept. For example "./" and "" give ".", and "" and
// "/a/" give "a". PhysicalRootPoint returns the root exactly as given.
TEST(FileCatalogPathTest, ToFilePathJoinsRootAndUrl) {
  struct Case {
    std::string root, url, expected;
  } cases[] = {
      {"./", "/a/b/", "./a/b"},
      {"./", "/", "./"},
      {"./", "", "."},
      {"./", "a/b", "./a/b"},
      {"./", "/a//b/", "./a//b"},
      {"/photos/", "/2007/x.jpg", "/photos/2007/x.jpg"},
      {"/photos", "/2007/", "/photos/2007"},
      {"", "/a/", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.root + "] [" + c.url + "]");
    auto catalog = vek::filecatalog::Init(nullptr, c.root);
    EXPECT_EQ(catalog->PhysicalRootPoint(), c.root);
    EXPECT_EQ(vek::filecatalog::To_File_Path(catalog, c.url), c.expected);
  }
  // A null catalogue raises Constraint_Error rather than yielding a path.
  EXPECT_THROW(vek::filecatalog::To_File_Path(nullptr, "/a"),
               base::Constraint_Error);
  // An empty name is never a directory.
  EXPECT_FALSE(vek::filecatalog::Is_Directory(""));
}

TEST(FileCatalogPathTest, IsDirectoryAsksTheSystem) {
  TempDir temp;
  const std::string dir = temp.Path().string();
  WriteFile(dir + "/p.jpg", "p");
  // The directory itself, named by exactly length characters ending in
  // last ("/" or ".").
  auto named = [&](std::size_t length, char last) {
    // With the temporary path shorter than length, resize pads it with slashes up to length - 1.
    // For a 6-character dir such as "/tmp/x" and length 10, path becomes "/tmp/x" plus three
    // slashes, and the last character makes ten. Slashes and a final "." still name the same
    // directory.
    std::string path = dir;
    path.resize(length - 1, '/');
    return path + last;
  };
  struct Case {
    std::string name;
    bool directory;
  } cases[] = {
      {dir, true},
      {dir + "/", true},
      {dir + "//", true},
      {dir + "/p.jpg", false},
      {dir + "/p.jpg/", false},
      {dir + "/missing", false},
      {dir + std::string("\0x", 2), false},
      // The longest name the system takes (with the "/" the test adds),
      // and one character more.
      {named(PATH_MAX - 1, '/'), true},
      {named(PATH_MAX - 2, '.'), true},
      {named(PATH_MAX, '/'), false},
      {named(PATH_MAX - 1, '.'), false},
  };
  // Names of PATH_MAX characters or more, counting the added "/", must yield false, not a thrown
  // error.
  for (const Case& c : cases) {
    // Long names are traced by their length only, which keeps failure output readable.
    SCOPED_TRACE(c.name.size() > 80 ? std::to_string(c.name.size()) : c.name);
    EXPECT_EQ(vek::filecatalog::Is_Directory(c.name), c.directory);
  }
}

// The working directory is switched to the temporary directory just long enough for the lookup and
// the listing. Pictures then keep the relative root in their disk path.
TEST(FileCatalogPathTest, RelativeRootIsTakenAgainstTheWorkingDirectory) {
  TempDir temp;
  WriteFile(temp.Path().string() + "/p.jpg", "p");
  const fs::path previous = fs::current_path();
  fs::current_path(temp.Path().string());
  auto catalog = vek::filecatalog::Init(nullptr, "./");
  auto root = catalog->Get_Directory("/");
  vek::catalog::IC images = root->Get_ImageList();
  // The previous working directory is restored before any ASSERT. A failing assertion, which
  // returns from the test, therefore cannot leave later tests running in the temporary directory.
  fs::current_path(previous);
  ASSERT_EQ(images.Length(), 1u);
  EXPECT_EQ(vek::filecatalog::To_File_Path(
                static_cast<vek::filecatalog::Image&>(*images.Item(1))),
            "./p.jpg");
}

// The chosen scale grows as the picture's pixel count passes 8, 32 and 128 times the budget. 400 x
// 400 is 160000 pixels, exactly 8 x 20000, and takes scale 2. 399 x 400 is 159600 pixels, just
// below, and stays at 1. 800 x 800 is 32 times the budget and takes 4, and 1600 x 1600 is 128
// times and takes 8. Swapping width and height swaps the result.
TEST(ThumbnailGeometryTest, WorkedExamples) {
  struct Case {
    long w, h;
    int budget, scale;
    long tw, th;
  } cases[] = {
      {3000, 2000, 20000, 8, 173, 115},
      {3000, 2000, 600000, 2, 949, 632},
      {3000, 2000, 10000, 8, 122, 82},
      {3000, 2000, 50000, 4, 274, 183},
      {2000, 3000, 20000, 8, 115, 173},
      {640, 480, 600000, 1, 894, 671},
      {640, 480, 307200, 1, 640, 480},
      {3000, 2000, 1, 8, 1, 1},
      // Exactly 8, 32 and 128 times the budget take the larger scale.
      {400, 400, 20000, 2, 141, 141},
      {800, 800, 20000, 4, 141, 141},
      {1600, 1600, 20000, 8, 141, 141},
      {399, 400, 20000, 1, 141, 142},
      {1, 65535, 10000, 1, 0, 25600},
  };
  // Each case gives the source size and budget, and the expected scale, width and height.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.budget);
    vek::filecatalog::ThumbnailGeometry g =
        vek::filecatalog::ComputeThumbnailGeometry(c.w, c.h, c.budget);
    EXPECT_EQ(g.scale, c.scale);
    EXPECT_EQ(g.width, c.tw);
    EXPECT_EQ(g.height, c.th);
  }
}

TEST(ThumbnailGeometryTest, RefusesZeroNegativeAndOversizedBudgets) {
  using vek::filecatalog::ComputeThumbnailGeometry;
  // Zero and negative budgets are refused, and so is a zero-sized source.
  EXPECT_THROW(ComputeThumbnailGeometry(3000, 2000, 0), base::Constraint_Error);
  EXPECT_THROW(ComputeThumbnailGeometry(3000, 2000, -1),
               base::Constraint_Error);
  EXPECT_THROW(ComputeThumbnailGeometry(0, 0, 100), base::Constraint_Error);
  // 10000 x 10000 is the largest square thumbnail allowed.
  vek::filecatalog::ThumbnailGeometry g =
      ComputeThumbnailGeometry(1000, 1000, 100000000);
  // A budget of 100000000 on a square source yields exactly kMaxThumbnailPixels, the 10000 x 10000
  // limit.
  EXPECT_EQ(g.width * g.height, vek::filecatalog::kMaxThumbnailPixels);
  // 100020001 is 10001 squared, the next square budget, and it is refused.
  EXPECT_THROW(ComputeThumbnailGeometry(1000, 1000, 100020001),
               base::Constraint_Error);
  // The largest int as a budget is refused rather than computed.
  EXPECT_THROW(ComputeThumbnailGeometry(640, 480, 2147483647),
               base::Constraint_Error);
}

// Writes a width x height JPEG (three components unless asked) with a
// gradient along each row's samples.
void WriteJpeg(const std::string& path, long width, long height,
               tarsel::Jpeg_Type kind = tarsel::Jpeg_Type::RVB) {
  // Any kind other than RVB is written with one component per sample.
  const long components = kind == tarsel::Jpeg_Type::RVB ? 3 : 1;
  testing_jpeg::Write_Jpeg(
      path, width, height, kind, [components](long column, long line, int k) {
        return static_cast<std::uint8_t>((column * components + k + line) &
                                         0xFF);
      });
}

// The pictures are written once for the whole suite into a static temporary directory, and every
// test in the suite shares them.
class FileCatalogThumbnailTest : public testing::Test {
 protected:
  // Six three-component pictures cover landscape, portrait and the square scale thresholds. A
  // greyscale picture and a file that is not a JPEG are added next to them.
  static void SetUpTestSuite() {
    temp_ = std::make_unique<TempDir>();
    struct Picture {
      const char* name;
      long w, h;
    } pictures[] = {{"land.jpg", 3000, 2000}, {"port.jpg", 2000, 3000},
                    {"vga.jpg", 640, 480},    {"sq400.jpg", 400, 400},
                    {"sq800.jpg", 800, 800},  {"sq1600.jpg", 1600, 1600}};
    for (const Picture& p : pictures) {
      WriteJpeg(temp_->Path().string() + "/" + p.name, p.w, p.h);
    }
    // Grey is 300 x 200, exactly 60000 pixels, so the budget of 60000 used later needs no
    // shrinking.
    WriteJpeg(temp_->Path().string() + "/grey.jpg", 300, 200,
              tarsel::Jpeg_Type::Grey);
    WriteFile(temp_->Path().string() + "/broken.jpg", "not a jpeg");
  }
  static void TearDownTestSuite() { temp_.reset(); }
  // Each call builds a new catalogue over the shared directory and looks the picture up fresh.
  // EXPECT_NE reports a missing fixture but still returns the null.
  vek::catalog::Image_Wide_Access Picture(const std::string& name) {
    auto catalog = vek::filecatalog::Init(nullptr, temp_->Path().string());
    auto image = catalog->Get_Directory("/")->Get_Image(name);
    EXPECT_NE(image, nullptr) << name;
    return image;
  }
  // Holds the suite's directory until TearDownTestSuite resets it.
  static std::unique_ptr<TempDir> temp_;
};
std::unique_ptr<TempDir> FileCatalogThumbnailTest::temp_;

// The sizes match the ThumbnailGeometry worked examples, so the decoded thumbnails follow the
// computed geometry. Greyscale decoding gives its full 300 x 200.
TEST_F(FileCatalogThumbnailTest, WorkedExamplesOnEncodedPictures) {
  struct Case {
    const char* name;
    int budget;
    long tw, th;
  } cases[] = {
      {"land.jpg", 20000, 173, 115},   {"land.jpg", 600000, 949, 632},
      {"land.jpg", 10000, 122, 82},    {"land.jpg", 50000, 274, 183},
      {"port.jpg", 20000, 115, 173},   {"vga.jpg", 600000, 894, 671},
      {"sq400.jpg", 20000, 141, 141},  {"sq800.jpg", 20000, 141, 141},
      {"sq1600.jpg", 20000, 141, 141}, {"land.jpg", 1, 1, 1},
      {"grey.jpg", 60000, 300, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << "@" << c.budget);
    // Create_Thumbnail returns a decoded image, and its Columns and Rows are the thumbnail size.
    images::color::Unbounded_Image thumbnail =
        Picture(c.name)->Create_Thumbnail(c.budget);
    EXPECT_EQ(thumbnail.Columns(), c.tw);
    EXPECT_EQ(thumbnail.Rows(), c.th);
  }
}

// Read_Image decodes at full size, 640 x 480, with no reduction.
TEST_F(FileCatalogThumbnailTest, ReadImageIsTheFullPicture) {
  images::color::Unbounded_Image picture = Picture("vga.jpg")->Read_Image();
  EXPECT_EQ(picture.Columns(), 640);
  EXPECT_EQ(picture.Rows(), 480);
}

// Bad budgets raise Constraint_Error, a non-JPEG raises Jpeg_Exception, and a file gone after
// lookup raises File_Error. All three are raised rather than returning a partial image.
TEST_F(FileCatalogThumbnailTest, FailuresRaiseBeforeDecoding) {
  auto picture = Picture("vga.jpg");
  EXPECT_THROW(picture->Create_Thumbnail(0), base::Constraint_Error);
  EXPECT_THROW(picture->Create_Thumbnail(-5), base::Constraint_Error);
  // About 2^31 pixels: refused instead of allocating gigabytes.
  EXPECT_THROW(picture->Create_Thumbnail(2147483647), base::Constraint_Error);
  // broken.jpg is found by name, since its name ends in ".jpg", and fails only when read as a
  // JPEG.
  EXPECT_THROW(Picture("broken.jpg")->Create_Thumbnail(20000),
               tarsel::Jpeg_Exception);
  // The picture is looked up first and then renamed away, so the failure happens when it is opened
  // for the thumbnail.
  auto vanished = Picture("sq400.jpg");
  fs::rename(temp_->Path().string() + "/sq400.jpg",
             temp_->Path().string() + "/moved.jpg");
  try {
    vanished->Create_Thumbnail(20000);
    ADD_FAILURE() << "no exception";
  } catch (const vek::filecatalog::File_Error& error) {
    // Not bad data: the picture's name and the system's reason.
    EXPECT_EQ(error.Blame(), base::Exception::Cause::kUnreadable);
    EXPECT_EQ(error.Message(),
              "vek-filecatalog: cannot open sq400.jpg: No such file or "
              "directory");
  }
  // Renaming it back restores sq400.jpg for the other tests that share the suite's directory.
  fs::rename(temp_->Path().string() + "/moved.jpg",
             temp_->Path().string() + "/sq400.jpg");
}

// Equal dimensions and byte-equal rows mean the same pixels. Rows are numbered from 1 to Rows().
bool Same_Pixels(const images::color::Unbounded_Image& a,
                 const images::color::Unbounded_Image& b) {
  if (a.Columns() != b.Columns() || a.Rows() != b.Rows()) return false;
  for (long r = 1; r <= a.Rows(); ++r) {
    const auto row_a = a.Row_Bytes(r);
    const auto row_b = b.Row_Bytes(r);
    if (!std::equal(row_a.begin(), row_a.end(), row_b.begin())) return false;
  }
  return true;
}

// One decode for the budgets of one reduction gives each thumbnail exactly
// as building it alone; budgets of another reduction, or whose geometry
// fails, are left out. 3000 x 2000 decodes 10000 and 20000 at 1/8, 50000 at
// 1/4, 200000 and 600000 at 1/2.
TEST_F(FileCatalogThumbnailTest, SharedDecodeEqualsBuildingEachAlone) {
  struct Case {
    std::vector<int> budgets;
    std::vector<bool> built;
  } cases[] = {
      {{10000, 20000, 50000, 200000, 600000},
       {true, true, false, false, false}},
      {{200000, 600000, 2147483647}, {true, true, false}},
      {{50000, 10000}, {true, false}},
      {{20000}, {true}},
  };
  auto picture = Picture("land.jpg");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first budget " << c.budgets[0]);
    // The shared call comes first, and the comparison below builds each thumbnail again on its
    // own.
    const auto shared = picture->Create_Thumbnails(c.budgets);
    ASSERT_EQ(shared.size(), c.budgets.size());
    for (std::size_t k = 0; k < c.budgets.size(); ++k) {
      SCOPED_TRACE(c.budgets[k]);
      ASSERT_EQ(shared[k].has_value(), c.built[k]);
      if (!shared[k]) continue;
      EXPECT_TRUE(
          Same_Pixels(*shared[k], picture->Create_Thumbnail(c.budgets[k])));
    }
  }
  // A zero first budget raises Constraint_Error for a readable picture. For broken.jpg,
  // Jpeg_Exception is raised instead, so the file is read before that budget is judged.
  const std::vector<int> zero_first = {0, 20000};
  EXPECT_THROW(picture->Create_Thumbnails(zero_first), base::Constraint_Error);
  EXPECT_THROW(Picture("broken.jpg")->Create_Thumbnails(zero_first),
               tarsel::Jpeg_Exception);
}

}  // namespace

namespace {

// A picture the server may not read is no bad data: its failure names the
// picture and the system's reason, for a thumbnail and for the picture.
TEST(UnreadablePictureTest, NamesThePictureAndTheReason) {
  // The superuser reads mode-0 files, so the permission failure could not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir directory;
  const std::string path = directory.Path().string() + "/locked.jpg";
  WriteJpeg(path, 64, 48);
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  auto catalog = vek::filecatalog::Init(nullptr, directory.Path().string());
  auto image = catalog->Get_Directory("/")->Get_Image("locked.jpg");
  ASSERT_NE(image, nullptr);
  // A thumbnail, a full decode and a plain content open each fail the same way. Each gives
  // kUnreadable blame and a message naming the picture and Permission denied.
  const std::function<void()> reads[] = {
      [&] { image->Create_Thumbnail(20000); },
      [&] { image->Read_Image(); },
      [&] { image->Open_Content(); },
  };
  for (const auto& read : reads) {
    try {
      read();
      ADD_FAILURE() << "no exception";
    } catch (const vek::filecatalog::File_Error& error) {
      EXPECT_EQ(error.Blame(), base::Exception::Cause::kUnreadable);
      EXPECT_EQ(error.Message(),
                "vek-filecatalog: cannot open locked.jpg: Permission denied");
    }
  }
}

}  // namespace
