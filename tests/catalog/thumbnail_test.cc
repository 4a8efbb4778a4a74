#include "catalog/thumbnail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking_region.h"
#include "base/processors.h"
#include "catalog/dbm_storage.h"
#include "catalog/thumbnail_internal.h"
#include "jpeg/tarsel.h"
#include "support/gate.h"
#include "tests/catalog/thumbnail_fakes.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using thumbnail_fakes::Date;
using thumbnail_fakes::Date_Bytes;
using thumbnail_fakes::Fake_Image;
using thumbnail_fakes::Log_Capture;
using thumbnail_fakes::Picture;
using thumbnail_fakes::Temp_Dir;
using vek::dbmstorage::File_Type;
using vek::thumbnail::Cache;
using vek::thumbnail::Read;
using vek::thumbnail::Scale_Array;

// Width and height of an encoded JPEG.
std::pair<long, long> Jpeg_Size(const std::string& jpeg) {
  Temp_Dir directory;
  const std::string name = directory.Path().string() + "/t.jpg";
  std::FILE* file = std::fopen(name.c_str(), "wb");
  std::fwrite(jpeg.data(), 1, jpeg.size(), file);
  std::fclose(file);
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(name, 1);
  tarsel::Dimension width = 0, height = 0;
  tarsel::Jpeg_Type kind;
  tarsel::Get_Image_Info(decoder, width, height, kind);
  tarsel::Close_Jpeg(decoder);
  return {width, height};
}

TEST(ThumbnailReadTest, ParsesCommaSeparatedScales) {
  struct Case {
    const char* text;
    Scale_Array expected;
  } cases[] = {
      {"600000,200000,50000,20000,10000",
       {600000, 200000, 50000, 20000, 10000}},
      {"", {}},
      {"20000, 10000", {20000, 10000}},
      {"  7  ", {7}},
      {"+5", {5}},
      {"20000,20000", {20000, 20000}},
      {"2147483647", {2147483647}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Read(c.text), c.expected);
  }
}

TEST(ThumbnailReadTest, RefusesBadPieces) {
  std::string too_many;
  for (int i = 0; i < 1001; ++i) too_many += i == 0 ? "1" : ",1";
  const std::string cases[] = {"20000,,10000",
                               "20000,",
                               ",20000",
                               "0",
                               "-5",
                               "abc",
                               "12a",
                               "1 2",
                               " ",
                               "+",
                               "2147483648",
                               "99999999999999999999",
                               too_many};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THROW(Read(text), base::Constraint_Error);
  }
  EXPECT_EQ(Read(too_many.substr(2)).size(), 1000u);
}

TEST(ThumbnailFileNameTest, KeepsTheDirectoryTextAndTheBlank) {
  EXPECT_EQ(vek::thumbnail::Thumbnail_File_Name("./", 20000),
            ".//thumbnails_ 20000.db");
  EXPECT_EQ(vek::thumbnail::Directories_File_Name("./"),
            ".//Directories_date.db");
  EXPECT_EQ(vek::thumbnail::Thumbnail_File_Name("/var/cache", 10000),
            "/var/cache/thumbnails_ 10000.db");
}

class ThumbnailCacheTest : public testing::Test {
 protected:
  // The stored value of key in the database of scale, read through a second
  // object on the same (shared) file.
  std::string Stored(int scale, const std::string& key) {
    File_Type file;
    file.Open(vek::thumbnail::Thumbnail_File_Name(dir_.Path().string(), scale),
              true);
    return file.Exists(key) ? file.Get(key) : "<none>";
  }

  Temp_Dir dir_;
  Cache cache_;
};

TEST_F(ThumbnailCacheTest, InitOpensTheFilesAndOrdersTheScales) {
  Log_Capture log;
  cache_.Init(dir_.Path().string(), {10000, 600000}, nullptr, false);
  std::vector<int> order;
  for (const auto& timestamp : cache_.Thumbnails())
    order.push_back(timestamp.Scale);
  EXPECT_THAT(order, ElementsAre(600000, 10000));
  for (const char* name : {"thumbnails_ 10000.db", "thumbnails_ 600000.db",
                           "Directories_date.db"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(dir_.Path().string() + "/" + name));
  }
  cache_.Close();
  EXPECT_THAT(
      log.Lines(),
      ElementsAre(
          "DEBUG - [Init] Thumnail_Directory_path :" + dir_.Path().string(),
          "DEBUG - [Init] Initializing the gdbm cache files",
          "DEBUG - [Init] Initialization done",
          "DEBUG - [Init] reordering the scales",
          "DEBUG - [Init] Reordering done",
          "DEBUG - [Init] Opening the update database for prefetching",
          "DEBUG - [Init] Update database opened",
          "DEBUG - [Close] Sync with the background thread",
          "DEBUG - [Prefetch_Thumbnails] Is_Closed",
          "DEBUG - [Close] Sync done"));
  EXPECT_FALSE(cache_.Thumbnails()[0].File->Exists("x"));
}

TEST_F(ThumbnailCacheTest, ScaleGivenTwiceSharesItsFile) {
  cache_.Init(dir_.Path().string(), {20000, 50000, 20000}, nullptr, false);
  std::vector<int> order;
  for (const auto& timestamp : cache_.Thumbnails())
    order.push_back(timestamp.Scale);
  EXPECT_THAT(order, ElementsAre(50000, 20000, 20000));
  Fake_Image image(std::make_shared<Picture>("x.jpg", Date(2007)));
  cache_.Get_Thumbnail("/a", &image, 20000);
  EXPECT_TRUE(cache_.Thumbnails()[2].File->Exists("/a/x.jpg"));
  cache_.Close();
}

TEST_F(ThumbnailCacheTest, InitFailsWhenTheDirectoryIsMissing) {
  const std::string missing = dir_.Path().string() + "/missing";
  try {
    cache_.Init(missing, {20000}, nullptr, true);
    FAIL() << "Init succeeded";
  } catch (const vek::dbmstorage::Open_File_Failed& e) {
    EXPECT_EQ(e.Message(), "vek-dbmstorage:170");
  }
  EXPECT_TRUE(cache_.Thumbnails().empty());
  // Nothing is in use: thumbnails are computed, nothing is stored.
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  EXPECT_FALSE(cache_.Get_Thumbnail("/a", &image, 20000).empty());
  EXPECT_FALSE(fs::exists(missing));
}

// Open file descriptors of this process.
long Open_Descriptors() {
  long count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// An Init that fails at any of its files closes the ones it opened before.
TEST_F(ThumbnailCacheTest, InitFailingPartWayClosesWhatItOpened) {
  const char* blocked_files[] = {"thumbnails_ 600000.db",
                                 "Directories_date.db"};
  for (const char* blocked : blocked_files) {
    SCOPED_TRACE(blocked);
    Temp_Dir directory;
    // A directory where the database should be cannot be opened.
    fs::create_directory(directory.Path() / blocked);
    Cache cache;
    const long before = Open_Descriptors();
    EXPECT_THROW(cache.Init(directory.Path().string(), {10000, 600000, 20000},
                            nullptr, true),
                 vek::dbmstorage::Open_File_Failed);
    EXPECT_EQ(Open_Descriptors(), before);
    EXPECT_TRUE(cache.Thumbnails().empty());
    EXPECT_TRUE(fs::exists(directory.Path() / "thumbnails_ 10000.db"));
  }
}

TEST_F(ThumbnailCacheTest, StoresOnceAndServesWhileThePictureKeepsItsDate) {
  cache_.Init(dir_.Path().string(), {20000, 10000}, nullptr, false);
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);

  const std::string first = cache_.Get_Thumbnail("/a/b/", &image, 20000);
  EXPECT_EQ(picture->builds(), 1);
  ASSERT_GT(first.size(), 2u);
  EXPECT_EQ(first.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(Stored(20000, "/a/b/x.jpg"), Date_Bytes(Date(2007)) + first);
  EXPECT_EQ(Jpeg_Size(first), std::make_pair(8L, 6L));

  struct Step {
    const char* what;
    vek::catalog::Timestamp date;
    int builds_after;
  } steps[] = {
      {"same date, other URL form", Date(2007), 1},
      // A file put back with an older date (cp -p, rsync -t).
      {"earlier date", Date(2006), 2},
      {"same earlier date", Date(2006), 2},
      {"later by one second", Date(2007, 1), 3},
      {"unchanged again", Date(2007, 1), 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    picture->set_date(step.date);
    const std::string thumb = cache_.Get_Thumbnail("/a/b", &image, 20000);
    EXPECT_EQ(picture->builds(), step.builds_after);
    EXPECT_EQ(thumb, first);  // the fake draws the same picture each time
  }
  EXPECT_EQ(Stored(20000, "/a/b/x.jpg"), Date_Bytes(Date(2007, 1)) + first);
  EXPECT_EQ(Stored(10000, "/a/b/x.jpg"), "<none>");
  cache_.Close();
}

TEST_F(ThumbnailCacheTest, KeysOfEquivalentUrlFormsMeet) {
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  struct Case {
    const char* url;
    const char* key;
    int builds_after;
  } cases[] = {{"/", "/x.jpg", 1},
               {"", "/x.jpg", 1},
               {"/a/b/", "/a/b/x.jpg", 2},
               {"/a/b", "/a/b/x.jpg", 2},
               {"/a//", "/a//x.jpg", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    cache_.Get_Thumbnail(c.url, &image, 20000);
    EXPECT_EQ(picture->builds(), c.builds_after);
    EXPECT_NE(Stored(20000, c.key), "<none>");
  }
  cache_.Close();
}

TEST_F(ThumbnailCacheTest, OtherBudgetsAreComputedEveryTimeAndNeverStored) {
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  // Before Init every budget is computed.
  cache_.Get_Thumbnail("/a", &image, 20000);
  cache_.Get_Thumbnail("/a", &image, 20000);
  EXPECT_EQ(picture->builds(), 2);
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  EXPECT_EQ(Stored(20000, "/a/x.jpg"), "<none>");
  cache_.Get_Thumbnail("/a", &image, 2000000);
  cache_.Get_Thumbnail("/a", &image, 2000000);
  EXPECT_EQ(picture->builds(), 4);
  EXPECT_THAT(picture->budgets(), ElementsAre(20000, 20000, 2000000, 2000000));
  EXPECT_EQ(Stored(20000, "/a/x.jpg"), "<none>");
  cache_.Close();
}

TEST_F(ThumbnailCacheTest, BadCallsRaise) {
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  EXPECT_THROW(cache_.Get_Thumbnail("/a", nullptr, 20000),
               base::Constraint_Error);
  EXPECT_THROW(cache_.Get_Thumbnail("/a", nullptr, 123),
               base::Constraint_Error);
  EXPECT_THROW(cache_.Get_Thumbnail("/a", &image, -1), base::Constraint_Error);
  EXPECT_EQ(picture->builds(), 0);
  // The picture's own failure passes and stores nothing.
  auto broken = std::make_shared<Picture>("y.jpg", Date(2007));
  broken->set_broken(true);
  Fake_Image bad(broken);
  EXPECT_THROW(cache_.Get_Thumbnail("/a", &bad, 20000),
               thumbnail_fakes::Broken);
  EXPECT_EQ(Stored(20000, "/a/y.jpg"), "<none>");
  cache_.Close();
}

// What a request serves shares the stored bytes instead of copying them:
// they stay whole while the answer holds them, after the record was
// replaced and its database closed.
TEST_F(ThumbnailCacheTest, AServedThumbnailOutlivesItsRecord) {
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  picture->set_version(1);
  const std::string version_1 = cache_.Get_Thumbnail("/a", &image, 20000);
  const vek::thumbnail::Shared_Jpeg served =
      cache_.Get_Shared_Thumbnail("/a/", &image, 20000);
  EXPECT_EQ(picture->builds(), 1);
  EXPECT_EQ(served.View(), version_1);

  picture->set_version(2);
  picture->set_date(Date(2008));
  const vek::thumbnail::Shared_Jpeg replaced =
      cache_.Get_Shared_Thumbnail("/a", &image, 20000);
  EXPECT_EQ(picture->builds(), 2);
  EXPECT_NE(replaced.View(), version_1);
  EXPECT_EQ(Stored(20000, "/a/x.jpg"),
            Date_Bytes(Date(2008)) + std::string(replaced.View()));
  cache_.Close();
  EXPECT_EQ(served.View(), version_1);
}

// A value spoiled in the file (a cut, foreign bytes) is never served: it is
// deleted with one error line naming the database and the key, and built
// again.
TEST_F(ThumbnailCacheTest, DamagedRecordsAreDeletedAndBuiltAgain) {
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  const std::string good = vek::thumbnail::Construct_Thumbnail(&image, 20000);
  const std::string date = Date_Bytes(Date(2007));
  struct Case {
    const char* what;
    std::string value;
  } cases[] = {
      {"shorter than a date", "short"},
      {"date only", date},
      {"date and two bytes", date + "\xff\xd8"},
      {"cut JPEG", date + good.substr(0, good.size() / 2)},
      {"no start marker", date + "\x00\x00" + good.substr(2)},
      {"bytes after the end marker", date + good + "junk"},
      {"foreign bytes", std::string(300, '\x5a')},
  };
  const std::string database =
      vek::thumbnail::Thumbnail_File_Name(dir_.Path().string(), 20000);
  int builds = picture->builds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache_.Thumbnails()[0].File->Store("/a/x.jpg", c.value);
    // As after a restart: the record is read from the file again.
    cache_.Thumbnails()[0].Checked->Forget("/a/x.jpg");
    Log_Capture log;
    EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), good);
    EXPECT_EQ(picture->builds(), ++builds);
    EXPECT_THAT(log.Lines(),
                ElementsAre(testing::StartsWith(
                    "ERROR - vek-thumbnail: damaged thumbnail record "
                    "deleted, database " +
                    database + ", key /a/x.jpg (")));
    EXPECT_EQ(Stored(20000, "/a/x.jpg"), date + good);
    // Served from the record again.
    EXPECT_EQ(cache_.Get_Thumbnail("/a/", &image, 20000), good);
    EXPECT_EQ(picture->builds(), builds);
  }
  cache_.Close();
}

// Every read of a record from its file checks it against its checksum, kept
// in a database of its own: a record and a checksum that disagree (bytes
// changed inside the JPEG data, a crash between the two stores, a damaged
// checksum) are damage, deleted with one error line and built again. A
// record without a checksum is never served, however well it decodes: it
// is built again, without an error line.
TEST_F(ThumbnailCacheTest, RecordsAreCheckedAgainstTheirChecksums) {
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  const vek::thumbnail::Thumbnail_File scale = cache_.Thumbnails()[0];
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  const std::string good = vek::thumbnail::Construct_Thumbnail(&image, 20000);
  auto other_picture = std::make_shared<Picture>("o.jpg", Date(2007));
  other_picture->set_version(2);
  Fake_Image other(other_picture);
  const std::string other_thumbnail =
      vek::thumbnail::Construct_Thumbnail(&other, 20000);
  ASSERT_NE(other_thumbnail, good);
  const std::string date = Date_Bytes(Date(2007));
  // Foreign bytes inside the entropy-coded data: the markers stay.
  std::string spoiled = good;
  for (std::size_t k = 0; k < 64; ++k) {
    spoiled[spoiled.size() / 2 + k] = static_cast<char>((k * 73 + 11) % 251);
  }
  // The scan cut short: the decoder warns of a premature end.
  const std::size_t scan_header = good.find("\xff\xda");
  ASSERT_NE(scan_header, std::string::npos);
  const std::size_t scan =
      scan_header + 2 +
      static_cast<unsigned char>(good[scan_header + 2]) * 256 +
      static_cast<unsigned char>(good[scan_header + 3]);
  const std::string cut_scan = good.substr(0, scan) +
                               good.substr(scan, (good.size() - scan) / 4) +
                               "\xff\xd9";
  const std::string key = "/a/x.jpg";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool damage;
    bool built = damage;
  } cases[] = {
      {"bytes changed in the middle",
       [&] { scale.File->Store(key, date + spoiled); }, true},
      {"another thumbnail in its place (a crash between the stores)",
       [&] { scale.File->Store(key, date + other_thumbnail); }, true},
      {"checksum cut short", [&] { scale.Sums->Store(key, "cut"); }, true},
      {"checksum changed",
       [&] {
         std::string sum = scale.Sums->Get(key);
         sum[1] = static_cast<char>(sum[1] ^ 0x10);
         scale.Sums->Store(key, sum);
       },
       true},
      {"no checksum, scan cut short",
       [&] {
         scale.Sums->Delete(key);
         scale.File->Store(key, date + cut_scan);
       },
       false, true},
      {"no checksum, sound", [&] { scale.Sums->Delete(key); }, false, true},
  };
  const std::string database =
      vek::thumbnail::Thumbnail_File_Name(dir_.Path().string(), 20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), good);
    ASSERT_TRUE(scale.Sums->Exists(key));
    c.spoil();
    // As after a restart: the record is read from the file again.
    scale.Checked->Forget(key);
    const int builds = picture->builds();
    Log_Capture log;
    EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), good);
    EXPECT_EQ(picture->builds(), builds + (c.built ? 1 : 0));
    if (c.damage) {
      EXPECT_THAT(log.Lines(),
                  ElementsAre(testing::StartsWith(
                      "ERROR - vek-thumbnail: damaged thumbnail record "
                      "deleted, database " +
                      database + ", key /a/x.jpg (")));
    } else {
      EXPECT_THAT(log.Lines(), ElementsAre());
    }
    // Whole again, with its checksum, and served without a build.
    EXPECT_EQ(Stored(20000, key), date + good);
    EXPECT_TRUE(scale.Sums->Exists(key));
    EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), good);
    EXPECT_EQ(picture->builds(), builds + (c.built ? 1 : 0));
    EXPECT_THAT(log.Lines(), testing::SizeIs(c.damage ? 1 : 0));
  }
  cache_.Close();
}

// Once a database has its checksum file, nothing vouches for a record
// without a checksum (its checksum was lost: a recovery that dropped keys,
// a file set aside): it is built again and given one, with one line for
// them all, however well it decodes. So neither a thumbnail swapped with
// that of another picture of the same date, nor one with a byte changed,
// is ever served, before a restart or after.
TEST_F(ThumbnailCacheTest, RecordsWhoseChecksumWasLostAreBuiltAgain) {
  const std::string directory = dir_.Path().string();
  auto first = std::make_shared<Picture>("x.jpg", Date(2007));
  auto second = std::make_shared<Picture>("y.jpg", Date(2007));
  second->set_version(2);
  Fake_Image first_image(first), second_image(second);
  const std::string x_good =
      vek::thumbnail::Construct_Thumbnail(&first_image, 20000);
  const std::string y_good =
      vek::thumbnail::Construct_Thumbnail(&second_image, 20000);
  ASSERT_NE(x_good, y_good);
  const std::string date = Date_Bytes(Date(2007));
  std::string flipped = x_good;
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    // The records of /a/x.jpg and /a/y.jpg, both without their checksum.
    std::string x_record, y_record;
  } cases[] = {
      {"records swapped", date + y_good, date + x_good},
      {"a byte flipped", date + flipped, date + y_good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      fs::remove(entry.path());
    }
    {
      // The cache once ran here: its checksum file exists.
      Cache before;
      before.Init(directory, {20000}, nullptr, false);
      before.Get_Thumbnail("/a", &first_image, 20000);
      before.Get_Thumbnail("/a", &second_image, 20000);
      const vek::thumbnail::Thumbnail_File scale = before.Thumbnails()[0];
      for (const char* key : {"/a/x.jpg", "/a/y.jpg"}) scale.Sums->Delete(key);
      scale.File->Store("/a/x.jpg", c.x_record);
      scale.File->Store("/a/y.jpg", c.y_record);
      before.Close();
    }
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "after a restart");
      Log_Capture log;
      const int builds = first->builds() + second->builds();
      Cache cache;
      cache.Init(directory, {20000}, nullptr, false);
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(cache.Get_Thumbnail("/a", &first_image, 20000), x_good);
        EXPECT_EQ(cache.Get_Thumbnail("/a/", &second_image, 20000), y_good);
      }
      // Both are built on the first start, neither after.
      EXPECT_EQ(first->builds() + second->builds(),
                builds + (start == 0 ? 2 : 0));
      EXPECT_EQ(Stored(20000, "/a/x.jpg"), date + x_good);
      EXPECT_EQ(Stored(20000, "/a/y.jpg"), date + y_good);
      cache.Close();
      std::vector<std::string> lines;
      for (const std::string& line : log.Lines()) {
        if (!line.starts_with("DEBUG")) lines.push_back(line);
      }
      if (start == 0) {
        EXPECT_THAT(
            lines,
            ElementsAre("INFO - vek-thumbnail: 2 thumbnail records "
                        "without a checksum of the present form built again, "
                        "database " +
                        vek::thumbnail::Thumbnail_File_Name(directory, 20000)));
      } else {
        EXPECT_THAT(lines, ElementsAre());
      }
    }
  }
}

// A record and its checksum are stored and read as one pair: readers that
// meet a picture changed again and again, while its thumbnail is built and
// stored anew each time, never take a record with the checksum of another
// for damage, and the thumbnail left is that of the picture as it is.
TEST_F(ThumbnailCacheTest, ReadersMeetingStoresNeverSeeDamage) {
  constexpr int kChanges = 300;
  constexpr int kReaders = 4;
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  auto picture = std::make_shared<Picture>("x.jpg", Date(1950));
  Log_Capture log;
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < kReaders; ++k) {
    readers.emplace_back([&] {
      Fake_Image image(picture);
      while (!done.load()) {
        cache_.Get_Thumbnail("/a", &image, 20000,
                             vek::thumbnail::When_Full::kWait);
        ++served;
      }
    });
  }
  for (int change = 1; change <= kChanges; ++change) {
    // Let the readers meet each version.
    const int seen = served.load();
    thumbnail_fakes::Spin_Until([&] { return served.load() > seen + 1; },
                                std::chrono::seconds(10));
    picture->set_version(change % 3);
    picture->set_date(Date(1950 + change / 60, change % 60));
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  Fake_Image image(picture);
  EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000),
            vek::thumbnail::Construct_Thumbnail(&image, 20000));
  EXPECT_THAT(log.Lines(),
              testing::Not(testing::Contains(testing::HasSubstr("damaged"))));
  cache_.Close();
}

// A record read from its file and found sound is served again from memory,
// for the picture's state it was found fresh for only. What memory holds is
// the checked bytes: damage written into the file meanwhile is not served,
// and is caught when the record is next read from the file.
TEST_F(ThumbnailCacheTest, ARecordKeptInMemoryIsTheCheckedOne) {
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  const vek::thumbnail::Thumbnail_File scale = cache_.Thumbnails()[0];
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  const std::string good = cache_.Get_Thumbnail("/a", &image, 20000);
  const std::string key = "/a/x.jpg";
  const std::string date = Date_Bytes(Date(2007));
  // Built, stored, then read back from the file and kept.
  EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), good);
  std::string spoiled = good;
  for (std::size_t k = 0; k < 32; ++k) spoiled[spoiled.size() / 2 + k] ^= 0x55;
  scale.File->Store(key, date + spoiled);

  Log_Capture log;
  EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), good);
  EXPECT_EQ(picture->builds(), 1);
  EXPECT_THAT(log.Lines(), ElementsAre());
  scale.Checked->Forget(key);
  EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), good);
  EXPECT_EQ(picture->builds(), 2);
  EXPECT_THAT(log.Lines(), testing::SizeIs(1));

  // Kept only for the state it was found fresh for: a picture changed in
  // place (a later date) is built again.
  EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), good);
  picture->set_version(2);
  picture->set_date(Date(2008));
  EXPECT_NE(cache_.Get_Thumbnail("/a", &image, 20000), good);
  EXPECT_EQ(picture->builds(), 3);
  cache_.Close();
}

// A record is served only for the date it was built at, and a thumbnail is
// stored only when the picture held still during its build and for two
// seconds before it: a picture rewritten in the second its thumbnail was
// built is never kept in its old or partial state, and one rewritten
// during the build is read again: what was read while it changed is
// neither kept nor served.
TEST_F(ThumbnailCacheTest, StoredThumbnailNeverOutlivesItsPicture) {
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  const vek::catalog::Timestamp now = thumbnail_fakes::Now();
  struct Case {
    const char* what;
    vek::catalog::Timestamp first_date;
    bool rewritten_during_build;  // to version 2 at the second date
    bool first_stored;
    vek::catalog::Timestamp second_date;  // version 2 from then on
  } cases[] = {
      {"replaced by an older file", Date(2007), false, true, Date(2006)},
      {"rewritten in the same second", now, false, false, now},
      {"rewritten while its thumbnail is built", Date(2007), true, false,
       Date(2008)},
      // A camera's clock ahead, kept by the copy: stored all the same.
      {"dated years ahead", Date(2099), false, true, Date(2098)},
  };
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "/a/p" + std::to_string(count++) + ".jpg";
    auto picture = std::make_shared<Picture>(key.substr(3), c.first_date);
    Fake_Image image(picture);
    picture->set_version(1);
    const std::string version_1 =
        vek::thumbnail::Construct_Thumbnail(&image, 20000);
    picture->set_version(2);
    const std::string version_2 =
        vek::thumbnail::Construct_Thumbnail(&image, 20000);
    ASSERT_NE(version_1, version_2);
    picture->set_version(1);
    if (c.rewritten_during_build) {
      picture->set_on_build([&] {
        picture->set_version(2);
        picture->set_date(c.second_date);
      });
    }
    if (c.rewritten_during_build) {
      EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), version_2);
      picture->set_on_build(nullptr);
      EXPECT_EQ(Stored(20000, key), Date_Bytes(c.second_date) + version_2);
    } else {
      EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), version_1);
      EXPECT_EQ(Stored(20000, key), c.first_stored
                                        ? Date_Bytes(c.first_date) + version_1
                                        : "<none>");
    }

    picture->set_version(2);
    picture->set_date(c.second_date);
    EXPECT_EQ(cache_.Get_Thumbnail("/a", &image, 20000), version_2);
    EXPECT_EQ(Stored(20000, key), c.second_date == now
                                      ? "<none>"
                                      : Date_Bytes(c.second_date) + version_2);
  }
  cache_.Close();
}

TEST_F(ThumbnailCacheTest, AfterCloseScalesFailOnStoreAndOthersAreComputed) {
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  cache_.Close();
  EXPECT_TRUE(cache_.Is_Closing());
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  try {
    cache_.Get_Thumbnail("/a", &image, 20000);
    FAIL() << "no exception";
  } catch (const vek::dbmstorage::Not_Initialized& e) {
    EXPECT_EQ(e.Message(), "vek-dbmstorage:57");
  }
  EXPECT_EQ(picture->builds(), 1);
  EXPECT_FALSE(cache_.Get_Thumbnail("/a", &image, 10000).empty());
  EXPECT_THROW(cache_.Close(), vek::dbmstorage::Not_Initialized);
}

// Many threads asking for the same thumbnails at once all get complete
// JPEG data; the last store wins.
TEST_F(ThumbnailCacheTest, ConcurrentRequestsAllGetTheThumbnail) {
  cache_.Init(dir_.Path().string(), {20000, 10000}, nullptr, false);
  std::vector<std::shared_ptr<Picture>> pictures;
  for (int i = 0; i < 5; ++i) {
    pictures.push_back(std::make_shared<Picture>(
        "p" + std::to_string(i) + ".jpg", Date(2007)));
  }
  const std::string expected = [&] {
    Fake_Image image(pictures[0]);
    return vek::thumbnail::Construct_Thumbnail(&image, 20000);
  }();
  std::vector<std::thread> threads;
  for (int timestamp = 0; timestamp < 4; ++timestamp) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        for (auto& picture : pictures) {
          Fake_Image image(picture);
          EXPECT_EQ(cache_.Get_Thumbnail("/c", &image, 20000), expected);
          EXPECT_FALSE(cache_.Get_Thumbnail("/c", &image, 10000).empty());
        }
      }
    });
  }
  for (auto& timestamp : threads) timestamp.join();
  for (auto& picture : pictures) {
    EXPECT_EQ(Stored(20000, "/c/" + picture->name()),
              Date_Bytes(Date(2007)) + expected);
  }
  cache_.Close();
}

using test_support::Gate;

// The thumbnail, or "raised <name>" for the exception it raised.
std::string Outcome(Cache& cache, const std::string& url,
                    const std::shared_ptr<Picture>& picture, int budget) {
  Fake_Image image(picture);
  try {
    return cache.Get_Thumbnail(url, &image, budget);
  } catch (const base::Exception& e) {
    return "raised " + e.Name();
  }
}

// Outcome, with all of a failure: its name, message, detail and call stack.
std::string Whole_Outcome(Cache& cache, const std::string& url,
                          const std::shared_ptr<Picture>& picture, int budget) {
  Fake_Image image(picture);
  try {
    return cache.Get_Thumbnail(url, &image, budget);
  } catch (const base::Exception& e) {
    return "raised " + e.Name() + ": " + e.Message() + " " + e.Detail() + " " +
           e.Stack_Addresses();
  }
}

bool No_Builds(const Cache& cache) {
  const vek::thumbnail::Build_Counts counts = cache.Builds();
  return counts.running == 0 && counts.queued == 0 && counts.joined == 0 &&
         counts.waiting_for_room == 0;
}

// A caller that misses a record while another caller builds it waits and
// takes that build's outcome (a copy of its failure, call stack included)
// when that build read the picture at the date the caller saw; other dates,
// other budgets and other records are built by each caller.
TEST_F(ThumbnailCacheTest, SimultaneousMissesOfOneRecordBuildOnce) {
  cache_.Init(dir_.Path().string(), {20000}, nullptr, false);
  struct Case {
    const char* what;
    int budget;
    const char* second_url;
    bool broken;
    bool rewritten;  // before the second caller looks
    int builds;
  } cases[] = {
      {"same record", 20000, "/a/", false, false, 1},
      {"same record, failing build", 20000, "/a", true, false, 1},
      {"same record, picture rewritten", 20000, "/a", false, true, 2},
      {"budget that is no scale", 2000000, "/a", false, false, 2},
      {"other record", 20000, "/b", false, false, 2},
  };
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto picture = std::make_shared<Picture>(
        "p" + std::to_string(count++) + ".jpg", Date(2007));
    picture->set_broken(c.broken);
    Gate gate;
    picture->set_on_build([&] { gate.Wait(); });
    std::string first, second;
    std::thread first_caller(
        [&] { first = Whole_Outcome(cache_, "/a", picture, c.budget); });
    ASSERT_TRUE(thumbnail_fakes::Spin_Until(
        [&] { return picture->builds() == 1; }, std::chrono::seconds(60)));
    if (c.rewritten) {
      picture->set_version(1);
      picture->set_date(Date(2008));
    }
    std::thread second_caller([&] {
      second = Whole_Outcome(cache_, c.second_url, picture, c.budget);
    });
    ASSERT_TRUE(thumbnail_fakes::Spin_Until(
        [&] {
          return c.builds == 1 || c.rewritten ? cache_.Builds().joined == 1
                                              : picture->builds() == 2;
        },
        std::chrono::seconds(60)));
    gate.Open();
    first_caller.join();
    second_caller.join();
    EXPECT_EQ(picture->builds(), c.builds);
    // Rewritten during the first's build, the picture is read again, and
    // both callers get it as it is now.
    EXPECT_EQ(first, second);
    if (c.rewritten) {
      Fake_Image image(picture);
      EXPECT_EQ(second, vek::thumbnail::Construct_Thumbnail(&image, 20000));
    }
    EXPECT_EQ(first.rfind("raised", 0) == 0, c.broken);
    EXPECT_TRUE(No_Builds(cache_));
  }
  cache_.Close();
}

// At most Max_Builds thumbnails are computed at once, whatever the budget;
// the other callers queue and are served in arrival order.
TEST(ThumbnailBuildBoundTest, BuildsBeyondTheBoundWaitTheirTurn) {
  EXPECT_EQ(Cache().Max_Builds(), base::Processors());

  struct Case {
    int max_builds;
    int callers;
  } cases[] = {{2, 5}, {1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_builds);
    Temp_Dir directory;
    Cache cache(std::chrono::seconds(10), c.max_builds);
    cache.Init(directory.Path().string(), {20000}, nullptr, false);
    Gate gate;
    std::mutex mu;
    int inside = 0, most = 0;
    std::vector<int> started;  // caller numbers, in the order builds start
    std::vector<std::thread> callers;
    for (int k = 0; k < c.callers; ++k) {
      auto picture = std::make_shared<Picture>(
          std::string("p").append(std::to_string(k)).append(".jpg"),
          Date(2007));
      picture->set_on_build([&, k] {
        {
          std::lock_guard<std::mutex> lock(mu);
          most = std::max(most, ++inside);
          started.push_back(k);
        }
        gate.Wait();
        std::lock_guard<std::mutex> lock(mu);
        --inside;
      });
      // Stored scales and other budgets count alike.
      const int budget = k % 2 == 0 ? 20000 : 1234;
      callers.emplace_back(
          [&cache, picture, budget] { Outcome(cache, "/a", picture, budget); });
      // One at a time, so the order of arrival is known.
      ASSERT_TRUE(thumbnail_fakes::Spin_Until(
          [&] {
            const auto counts = cache.Builds();
            // A slot is taken just before its build begins.
            std::lock_guard<std::mutex> lock(mu);
            return counts.running == std::min(k + 1, c.max_builds) &&
                   counts.queued == std::max(0, k + 1 - c.max_builds) &&
                   inside == std::min(k + 1, c.max_builds);
          },
          std::chrono::seconds(60)));
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(inside, c.max_builds);
    }
    gate.Open();
    for (auto& timestamp : callers) timestamp.join();
    EXPECT_EQ(most, c.max_builds);
    std::vector<int> expected(c.callers);
    std::iota(expected.begin(), expected.end(), 0);
    if (c.max_builds == 1) {
      EXPECT_EQ(started, expected);
    } else {
      std::sort(started.begin(), started.end());
      EXPECT_EQ(started, expected);
    }
    EXPECT_TRUE(No_Builds(cache));
    cache.Close();
  }
}

// The thumbnail of picture, or "raised <name>", for a caller that waits for
// room in a full queue.
std::string Patient_Outcome(Cache& cache,
                            const std::shared_ptr<Picture>& picture,
                            int budget) {
  Fake_Image image(picture);
  try {
    return cache.Get_Thumbnail("/a", &image, budget,
                               vek::thumbnail::When_Full::kWait);
  } catch (const base::Exception& e) {
    return "raised " + e.Name();
  }
}

// Beyond Max_Queued callers waiting for a slot a request is refused at once,
// while a caller that waits for room waits; Stop_Waiting sends every waiter
// away (for a slot, for room, for another caller's build), and later callers
// still build on a slot that is free at once.
TEST(ThumbnailBuildBoundTest, FullQueueRefusesRequestsAndStopEndsEveryWait) {
  Temp_Dir directory;
  Cache cache(std::chrono::seconds(10), 1);
  EXPECT_EQ(cache.Max_Queued(), 4);
  EXPECT_EQ(Cache().Max_Queued(), 4 * base::Processors());
  cache.Init(directory.Path().string(), {20000}, nullptr, false);
  const auto timeout = std::chrono::seconds(60);

  Gate gate;
  auto running = std::make_shared<Picture>("run.jpg", Date(2007));
  running->set_on_build([&] { gate.Wait(); });
  std::string running_outcome;
  std::thread runner(
      [&] { running_outcome = Outcome(cache, "/a", running, 20000); });
  ASSERT_TRUE(thumbnail_fakes::Spin_Until(
      [&] { return running->builds() == 1; }, timeout));

  // Every kind of waiter, each named by what it gets once waits stop.
  std::vector<std::string> outcomes(cache.Max_Queued() + 2);
  std::vector<std::thread> waiters;
  for (int k = 0; k < cache.Max_Queued(); ++k) {
    auto picture = std::make_shared<Picture>(
        std::string("p").append(std::to_string(k)).append(".jpg"), Date(2007));
    waiters.emplace_back([&, k, picture] {
      outcomes[k] = Outcome(cache, "/a", picture, k % 2 == 0 ? 20000 : 1234);
    });
    ASSERT_TRUE(thumbnail_fakes::Spin_Until(
        [&] { return cache.Builds().queued == k + 1; }, timeout));
  }
  auto extra = std::make_shared<Picture>("extra.jpg", Date(2007));
  EXPECT_EQ(Outcome(cache, "/a", extra, 20000),
            "raised VEK.THUMBNAIL.BUILD_QUEUE_FULL");
  EXPECT_EQ(Outcome(cache, "/a", extra, 1234),
            "raised VEK.THUMBNAIL.BUILD_QUEUE_FULL");
  EXPECT_EQ(extra->builds(), 0);
  waiters.emplace_back([&] {
    outcomes[cache.Max_Queued()] = Patient_Outcome(cache, extra, 20000);
  });
  ASSERT_TRUE(thumbnail_fakes::Spin_Until(
      [&] { return cache.Builds().waiting_for_room == 1; }, timeout));
  waiters.emplace_back([&] {
    outcomes[cache.Max_Queued() + 1] = Outcome(cache, "/a", running, 20000);
  });
  ASSERT_TRUE(thumbnail_fakes::Spin_Until(
      [&] { return cache.Builds().joined == 1; }, timeout));

  cache.Stop_Waiting();
  for (auto& waiter : waiters) waiter.join();
  for (const std::string& outcome : outcomes) {
    EXPECT_EQ(outcome, "raised VEK.THUMBNAIL.BUILD_STOPPED");
  }
  EXPECT_EQ(extra->builds(), 0);
  // The build in progress ends as it would have.
  gate.Open();
  runner.join();
  EXPECT_EQ(running_outcome.substr(0, 2), "\xff\xd8");
  EXPECT_TRUE(No_Builds(cache));
  // A slot free at once is still taken.
  EXPECT_EQ(Outcome(cache, "/a", extra, 20000).substr(0, 2), "\xff\xd8");
  cache.Close();
}

// Counts the long waits of the thread it is installed on, as a thread pool's
// hooks would. One thread only.
class Counting_Hooks : public base::Blocking_Hooks {
 public:
  void Enter_Blocking() override { ++entered; }
  void Leave_Blocking() override { ++left; }
  int entered = 0;
  int left = 0;
};

// A caller that builds is inside a blocking region from its wait for a slot
// to the end of the build, so a request pool does not count it as busy; a
// stored thumbnail is served without one.
TEST(ThumbnailBuildBoundTest, BuildsRunInsideABlockingRegion) {
  Temp_Dir directory;
  Cache cache;
  cache.Init(directory.Path().string(), {20000}, nullptr, false);
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Counting_Hooks hooks;
  base::Scoped_Blocking_Hooks installed(&hooks);
  std::vector<std::pair<int, int>> during_builds;
  picture->set_on_build(
      [&] { during_builds.emplace_back(hooks.entered, hooks.left); });
  struct Case {
    const char* what;
    int budget;
    int regions;
  } cases[] = {
      {"missing record", 20000, 1},
      {"stored record", 20000, 0},
      {"budget that is no scale", 1234, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hooks.entered = hooks.left = 0;
    during_builds.clear();
    Outcome(cache, "/a", picture, c.budget);
    EXPECT_EQ(hooks.entered, c.regions);
    EXPECT_EQ(hooks.left, c.regions);
    const std::vector<std::pair<int, int>> inside(c.regions, {1, 0});
    EXPECT_EQ(during_builds, inside);
  }
  cache.Close();
}

TEST(ConstructThumbnailTest, EncodesThePictureAsJpeg) {
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  const std::string jpeg = vek::thumbnail::Construct_Thumbnail(&image, 48);
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");
  EXPECT_EQ(Jpeg_Size(jpeg), std::make_pair(8L, 6L));
  EXPECT_THROW(vek::thumbnail::Construct_Thumbnail(nullptr, 48),
               base::Constraint_Error);
}

// The process's cache, as the front end and the handlers use it. The only
// test in this program that touches it.
TEST(ThumbnailModuleTest, ProcessCacheStoresBetweenInitAndClose) {
  Temp_Dir directory;
  auto picture = std::make_shared<Picture>("x.jpg", Date(2007));
  Fake_Image image(picture);
  EXPECT_FALSE(vek::thumbnail::Is_Closing());
  vek::thumbnail::Init(directory.Path().string(), Read("20000"), nullptr,
                       false);
  const std::string first = vek::thumbnail::Get_Thumbnail("/a/", &image, 20000);
  EXPECT_EQ(vek::thumbnail::Get_Thumbnail("/a", &image, 20000), first);
  EXPECT_EQ(picture->builds(), 1);
  vek::thumbnail::Close();
  EXPECT_TRUE(vek::thumbnail::Is_Closing());
  File_Type file;
  file.Open(
      vek::thumbnail::Thumbnail_File_Name(directory.Path().string(), 20000),
      true);
  EXPECT_EQ(file.Get("/a/x.jpg"), Date_Bytes(Date(2007)) + first);
}

}  // namespace

namespace {

// Keys of one picture at scales that share their low bits (the defaults)
// land on locks of their own, as often as chance gives, not on one.
TEST(RecordLockTest, ScalesSharingLowBitsSpreadOverTheLocks) {
  constexpr std::size_t kLocks = 64;
  struct Case {
    int scale;
    int other;
  } cases[] = {{600000, 200000}, {50000, 10000}, {20000, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << " and " << c.other);
    int shared = 0;
    std::vector<int> used(kLocks, 0);
    constexpr int kKeys = 2000;
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "/2007/summer/IMG_";
      key += std::to_string(k);
      key += ".JPG";
      const std::size_t one =
          vek::thumbnail::internal::Record_Lock_Index(c.scale, key, kLocks);
      const std::size_t two =
          vek::thumbnail::internal::Record_Lock_Index(c.other, key, kLocks);
      ASSERT_LT(one, kLocks);
      if (one == two) ++shared;
      ++used[one];
    }
    // Chance alone: about kKeys / kLocks (31); every key, before.
    EXPECT_LT(shared, kKeys / 16);
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0);
  }
}

}  // namespace

namespace {

class ThumbnailChecksumTest : public testing::Test {
 protected:
  ThumbnailChecksumTest() {
    for (const char* name : {"x.jpg", "y.jpg", "z.jpg"}) {
      pictures_.push_back(std::make_shared<Picture>(name, Date(2007)));
      pictures_.back()->set_version(static_cast<int>(pictures_.size()) - 1);
    }
  }

  // Serves every picture at every scale from a cache started on the
  // directory, and says whether each is what a fresh build gives; the
  // number of builds it took goes to *builds.
  void Serve_All(const std::vector<int>& scales, int* builds) {
    int before = 0;
    for (const auto& picture : pictures_) before += picture->builds();
    Cache cache;
    cache.Init(dir_.Path().string(), scales, nullptr, false);
    for (int round = 0; round < 2; ++round) {
      for (const auto& picture : pictures_) {
        Fake_Image image(picture);
        for (int scale : scales) {
          SCOPED_TRACE(testing::Message()
                       << picture->name() << " at " << scale);
          EXPECT_EQ(cache.Get_Thumbnail("/a", &image, scale),
                    vek::thumbnail::Construct_Thumbnail(&image, scale));
        }
      }
    }
    cache.Close();
    int after = 0;
    for (const auto& picture : pictures_) {
      // Less the fresh builds compared with.
      after += picture->builds() - 2 * static_cast<int>(scales.size());
    }
    *builds = after - before;
  }

  void Open(File_Type& file, int scale, bool sums) {
    file.Open(
        sums ? vek::thumbnail::Checksum_File_Name(dir_.Path().string(), scale)
             : vek::thumbnail::Thumbnail_File_Name(dir_.Path().string(), scale),
        false);
  }

  Temp_Dir dir_;
  std::vector<std::shared_ptr<Picture>> pictures_;
};

// Pictures rewritten with their dates kept (cp -p, touch -r), then the
// checksum files lost (a copy of the databases alone): no record is served
// without its checksum; all are built again, with one info line per
// database, and stay right after a restart.
TEST_F(ThumbnailChecksumTest, LostChecksumFilesServeNoRecordUnchecked) {
  const std::vector<int> scales = {20000, 10000};
  int builds = 0;
  Serve_All(scales, &builds);
  EXPECT_EQ(builds, 6);
  // Each picture now holds what another held: x as y was, and so on.
  for (int k = 0; k < 3; ++k) pictures_[k]->set_version((k + 1) % 3);
  for (int scale : scales) {
    ASSERT_TRUE(fs::remove(
        vek::thumbnail::Checksum_File_Name(dir_.Path().string(), scale)));
  }
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "after a restart");
    Log_Capture log;
    Serve_All(scales, &builds);
    EXPECT_EQ(builds, start == 0 ? 6 : 0);
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      if (!line.starts_with("DEBUG")) lines.push_back(line);
    }
    if (start == 0) {
      std::vector<std::string> expected;
      for (int scale : scales) {
        expected.push_back(
            "INFO - vek-thumbnail: 3 thumbnail records without a checksum of "
            "the present form built again, database " +
            vek::thumbnail::Thumbnail_File_Name(dir_.Path().string(), scale));
      }
      EXPECT_THAT(lines, testing::UnorderedElementsAreArray(expected));
    } else {
      EXPECT_THAT(lines, ElementsAre());
    }
  }
}

// A record moved with its checksum to another scale's database or to
// another picture's key (a mistaken restore) does not match its checksum
// there: every thumbnail served is right, at once and after a restart.
TEST_F(ThumbnailChecksumTest, PairsMovedToAnotherPlaceAreNotServed) {
  const std::vector<int> scales = {20000, 10000};
  int builds = 0;
  Serve_All(scales, &builds);
  {
    File_Type big, small, big_sums, small_sums;
    Open(big, 20000, false);
    Open(small, 10000, false);
    Open(big_sums, 20000, true);
    Open(small_sums, 10000, true);
    // x swapped between the budgets, y and z swapped within one.
    const auto swap = [](File_Type& one, const std::string& one_key,
                         File_Type& other, const std::string& other_key) {
      const std::string kept = one.Get(one_key);
      one.Store(one_key, other.Get(other_key));
      other.Store(other_key, kept);
    };
    swap(big, "/a/x.jpg", small, "/a/x.jpg");
    swap(big_sums, "/a/x.jpg", small_sums, "/a/x.jpg");
    swap(big, "/a/y.jpg", big, "/a/z.jpg");
    swap(big_sums, "/a/y.jpg", big_sums, "/a/z.jpg");
  }
  Serve_All(scales, &builds);
  EXPECT_EQ(builds, 4);
  Serve_All(scales, &builds);
  EXPECT_EQ(builds, 0);
}

}  // namespace

namespace {

// The work files of repairs a stop interrupted are removed at start, with
// one info line; files of any other name are kept, the damaged copies kept
// on purpose among them.
TEST(RepairLeftoversTest, RemovedAtStartAndNothingElse) {
  Temp_Dir directory;
  const std::string path = directory.Path().string();
  const char* leftovers[] = {"thumbnails_ 600000.db.wmstHG",
                             "thumbnails_ 20000.db.sum.x1Y2z3",
                             "Directories_date.db.AbCdEf"};
  const char* kept[] = {"thumbnails_ 600000.db.broken",
                        "thumbnails_ 600000.db.abc",
                        "thumbnails_ 600000.db.abcdefg",
                        "thumbnails_ x.db.wmstHG",
                        "notes.txt.wmstHG",
                        "thumbnails_ 600000.db.wm-tHG",
                        "picture.jpg"};
  for (const char* name : leftovers) {
    testing_jpeg::Write_File(path + "/" + name, "leftover");
  }
  for (const char* name : kept) {
    testing_jpeg::Write_File(path + "/" + name, "kept");
  }
  Log_Capture log;
  Cache cache;
  cache.Init(path, {600000}, nullptr, false);
  cache.Close();
  for (const char* name : leftovers) {
    EXPECT_FALSE(fs::exists(path + "/" + name)) << name;
  }
  for (const char* name : kept) {
    EXPECT_TRUE(fs::exists(path + "/" + name)) << name;
  }
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    if (!line.starts_with("DEBUG")) lines.push_back(line);
  }
  EXPECT_THAT(lines, ElementsAre("INFO - vek-thumbnail: 3 work files of "
                                 "interrupted database repairs removed from "
                                 "the thumbnail directory " +
                                 path));
}

}  // namespace
