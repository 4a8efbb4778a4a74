#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "catalog/composite_catalog.h"
#include "catalog/dbm_storage.h"
#include "catalog/file_catalog.h"
#include "catalog/thumbnail.h"
#include "catalog/url.h"
#include "jpeg/tarsel.h"
#include "support/file_size_limit.h"
#include "tests/catalog/thumbnail_fakes.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using thumbnail_fakes::Date;
using thumbnail_fakes::Date_Bytes;
using thumbnail_fakes::Fake_Directory;
using thumbnail_fakes::Folder;
using thumbnail_fakes::Log_Capture;
using thumbnail_fakes::Picture;
using thumbnail_fakes::Temp_Dir;
using vek::catalog::No_Timestamp;
using vek::catalog::Timestamp;
using vek::dbmstorage::File_Type;
using vek::thumbnail::Cache;

constexpr auto kTimeout = std::chrono::seconds(60);

// Index of the first line equal to line at or after from, or -1.
long Find(const std::vector<std::string>& lines, const std::string& line,
          std::size_t from = 0) {
  auto it = std::find(lines.begin() + std::min(from, lines.size()), lines.end(),
                      line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// A tree of every kind of directory the walk meets:
//   ""     (no date: the walk's root)      r1.jpg
//   /a     (dated)                         a1.jpg a2.jpg
//   /a/b   (dated)                         b1.jpg
//   /n     (no date, like a mount point)   n1.jpg
//   /n/c   (dated)                         c1.jpg
class PrefetchWalkTest : public testing::Test {
 protected:
  PrefetchWalkTest()
      : root_(std::make_shared<Folder>("", No_Timestamp)), root_dir_(root_) {
    root_->Add_Picture("r1.jpg", Date(2007));
    a_ = root_->Add_Folder("a", Date(2007));
    a_->Add_Picture("a1.jpg", Date(2007));
    a_->Add_Picture("a2.jpg", Date(2007));
    b_ = a_->Add_Folder("b", Date(2007));
    b_->Add_Picture("b1.jpg", Date(2007));
    n_ = root_->Add_Folder("n", No_Timestamp);
    n_->Add_Picture("n1.jpg", Date(2007));
    c_ = n_->Add_Folder("c", Date(2007));
    c_->Add_Picture("c1.jpg", Date(2007));
  }

  std::vector<std::shared_ptr<Picture>> All_Pictures() {
    std::vector<std::shared_ptr<Picture>> all;
    for (const auto& folder : {root_, a_, b_, n_, c_}) {
      for (auto& picture : folder->pictures()) all.push_back(picture);
    }
    return all;
  }
  int Total_Builds() {
    int builds = 0;
    for (auto& picture : All_Pictures()) builds += picture->builds();
    return builds;
  }
  // Recorded date of a directory, read through a second (shared) object.
  std::string Recorded(const std::string& url) {
    File_Type folder;
    folder.Open(vek::thumbnail::Directories_File_Name(db_.Path().string()),
                true);
    return folder.Exists(url) ? folder.Get(url) : "<none>";
  }
  bool Has_Thumbnail(int scale, const std::string& key) {
    File_Type folder;
    folder.Open(vek::thumbnail::Thumbnail_File_Name(db_.Path().string(), scale),
                true);
    return folder.Exists(key);
  }

  Temp_Dir db_;
  std::shared_ptr<Folder> root_, a_, b_, n_, c_;
  Fake_Directory root_dir_;
};

TEST_F(PrefetchWalkTest, FirstPassBuildsEveryScaleAndRecordsDatedDirectories) {
  Cache cache;
  cache.Init(db_.Path().string(), {20000, 50000, 10000}, &root_dir_, false);
  std::mutex order_mu;
  std::vector<std::string> order;
  for (auto& picture : a_->pictures()) {
    picture->set_on_build([&, name = picture->name()] {
      std::lock_guard<std::mutex> lock(order_mu);
      order.push_back(name);
    });
  }
  Log_Capture log;
  cache.Construct_Thumbnail("", &root_dir_);

  for (auto& picture : All_Pictures()) {
    SCOPED_TRACE(picture->name());
    // Smallest scale first.
    EXPECT_THAT(picture->budgets(), ElementsAre(10000, 20000, 50000));
  }
  // Within a directory every picture at one scale before the next scale.
  EXPECT_THAT(order, ElementsAre("a1.jpg", "a2.jpg", "a1.jpg", "a2.jpg",
                                 "a1.jpg", "a2.jpg"));
  for (const char* key : {"/r1.jpg", "/a/a1.jpg", "/a/a2.jpg", "/a/b/b1.jpg",
                          "/n/n1.jpg", "/n/c/c1.jpg"}) {
    for (int scale : {10000, 20000, 50000}) {
      SCOPED_TRACE(std::string(key) + " @" + std::to_string(scale));
      EXPECT_TRUE(Has_Thumbnail(scale, key));
    }
  }
  EXPECT_EQ(Recorded("/a"), Date_Bytes(Date(2007)));
  EXPECT_EQ(Recorded("/a/b"), Date_Bytes(Date(2007)));
  EXPECT_EQ(Recorded("/n/c"), Date_Bytes(Date(2007)));
  EXPECT_EQ(Recorded(""), "<none>");
  EXPECT_EQ(Recorded("/n"), "<none>");

  const auto lines = log.Lines();
  EXPECT_EQ(lines.at(0), "DEBUG - Check  url : ");
  EXPECT_EQ(lines.at(1), "DEBUG -   Construct image thumbnails");
  EXPECT_THAT(lines, Contains("DEBUG -  Construct sub directories thumbnails"));
  EXPECT_THAT(lines, Contains("DEBUG - Check b url : /a/b"));
  EXPECT_THAT(lines, Contains("DEBUG - [Touch] touch date for /a/b"));
  EXPECT_THAT(lines, Not(Contains("DEBUG - skipping")));
  // A directory is recorded after everything below it.
  EXPECT_LT(Find(lines, "DEBUG - [Touch] touch date for /a/b"),
            Find(lines, "DEBUG - [Touch] touch date for /a"));
  cache.Close();
}

// Budgets built ahead from a shared decode are stored at their own turn,
// scale by scale; one whose picture changed meanwhile is built again.
TEST_F(PrefetchWalkTest, SharedBuildsWaitForTheirTurnAndFollowChanges) {
  for (auto& picture : All_Pictures()) picture->set_shares_decodes(true);
  auto a1 = a_->pictures()[0];
  auto a2 = a_->pictures()[1];
  a2->set_on_build([&] {
    if (a2->builds() == 1) a1->set_date(Date(2008));
  });
  Cache cache;
  cache.Init(db_.Path().string(), {20000, 10000}, &root_dir_, false);
  cache.Construct_Thumbnail("", &root_dir_);
  cache.Close();

  EXPECT_THAT(a2->budgets(), ElementsAre(10000, 20000));
  EXPECT_THAT(a1->budgets(), ElementsAre(10000, 20000, 20000));
  for (int scale : {10000, 20000}) {
    File_Type folder;
    folder.Open(vek::thumbnail::Thumbnail_File_Name(db_.Path().string(), scale),
                true);
    for (auto& picture : {a1, a2}) {
      SCOPED_TRACE(testing::Message() << picture->name() << "@" << scale);
      Fake_Directory directory(a_);
      auto image = directory.Get_Image(picture->name());
      const std::string stored = folder.Get("/a/" + picture->name());
      const bool rebuilt = picture == a1 && scale == 20000;
      EXPECT_EQ(
          stored.substr(0, 24),
          Date_Bytes(rebuilt || picture == a2 ? picture->date() : Date(2007)));
      EXPECT_EQ(stored.substr(24),
                vek::thumbnail::Construct_Thumbnail(image.get(), scale));
    }
  }
}

TEST_F(PrefetchWalkTest, NextPassSkipsRecordedDirectoriesUntilTheyChange) {
  Cache cache;
  cache.Init(db_.Path().string(), {20000, 10000}, &root_dir_, false);
  cache.Construct_Thumbnail("", &root_dir_);
  const int after_first = Total_Builds();
  EXPECT_EQ(after_first, 6 * 2);
  {
    Log_Capture log;
    cache.Construct_Thumbnail("", &root_dir_);
    EXPECT_EQ(Total_Builds(), after_first);
    const auto lines = log.Lines();
    const long check_a = Find(lines, "DEBUG - Check a url : /a");
    ASSERT_GE(check_a, 0);
    EXPECT_EQ(lines.at(check_a + 1), "DEBUG - skipping");
    const long check_c = Find(lines, "DEBUG - Check c url : /n/c");
    ASSERT_GE(check_c, 0);
    EXPECT_EQ(lines.at(check_c + 1), "DEBUG - skipping");
    EXPECT_THAT(lines, Not(Contains("DEBUG - Check b url : /a/b")));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("[Touch]"))));
  }

  // A picture added below the unchanged /a is not seen by the walk; one
  // added to /a (whose date moves) is.
  auto b2 = b_->Add_Picture("b2.jpg", Date(2008));
  b_->set_date(Date(2008));
  cache.Construct_Thumbnail("", &root_dir_);
  EXPECT_EQ(b2->builds(), 0);
  EXPECT_EQ(Recorded("/a/b"), Date_Bytes(Date(2007)));

  auto a3 = a_->Add_Picture("a3.jpg", Date(2008));
  a_->set_date(Date(2008));
  cache.Construct_Thumbnail("", &root_dir_);
  EXPECT_EQ(a3->builds(), 2);
  EXPECT_EQ(b2->builds(), 2);  // /a/b is later than its record too
  EXPECT_EQ(Total_Builds(), after_first + 4);
  EXPECT_EQ(Recorded("/a"), Date_Bytes(Date(2008)));
  EXPECT_EQ(Recorded("/a/b"), Date_Bytes(Date(2008)));
  // An equal date is not later.
  cache.Construct_Thumbnail("", &root_dir_);
  EXPECT_EQ(Total_Builds(), after_first + 4);
  cache.Close();
}

// A database that lost records (here: a damaged file, which is then
// created anew) makes the next walk visit every directory, whatever its
// recorded date, so that every lost record comes back; the walk after skips
// again.
TEST_F(PrefetchWalkTest, LostRecordsMakeTheNextWalkRevisitEveryDirectory) {
  const std::string name =
      vek::thumbnail::Thumbnail_File_Name(db_.Path().string(), 20000);
  {
    Cache first;
    first.Init(db_.Path().string(), {20000, 10000}, &root_dir_, false);
    first.Construct_Thumbnail("", &root_dir_);
    first.Close();
  }
  const int after_first = Total_Builds();
  const char* keys[] = {"/r1.jpg",     "/a/a1.jpg", "/a/a2.jpg",
                        "/a/b/b1.jpg", "/n/n1.jpg", "/n/c/c1.jpg"};
  // The second half of the file is cut off while no program has it open,
  // and its header is spoiled once the cache has it open again: a read that
  // meets the cut finds the file unreadable, and it is created anew.
  fs::resize_file(name, fs::file_size(name) / 2);
  Cache cache;
  cache.Init(db_.Path().string(), {20000, 10000}, &root_dir_, false);
  {
    // Shares the cache's handle on the file, and so its losses.
    File_Type same_file;
    same_file.Open(name, false);
    std::FILE* file = std::fopen(name.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite("spoiled!", 1, 8, file), 8u);
    std::fclose(file);
    Log_Capture quiet;
    for (const char* key : keys) same_file.Find(key);
  }
  ASSERT_EQ(cache.Thumbnails()[0].File->Losses(), 1u);  // 20000
  for (const char* key : keys) ASSERT_FALSE(Has_Thumbnail(20000, key)) << key;

  {
    Log_Capture log;
    cache.Construct_Thumbnail("", &root_dir_);
    EXPECT_THAT(log.Lines(), Not(Contains("DEBUG - skipping")));
  }
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(Has_Thumbnail(20000, key));
    EXPECT_TRUE(Has_Thumbnail(10000, key));
  }
  EXPECT_EQ(Total_Builds(), after_first + 6);
  Log_Capture log;
  cache.Construct_Thumbnail("", &root_dir_);
  EXPECT_THAT(log.Lines(), Contains("DEBUG - skipping"));
  EXPECT_EQ(Total_Builds(), after_first + 6);
  cache.Close();
}

TEST_F(PrefetchWalkTest, FailuresAreLoggedAndOnlyCompleteDirectoriesRecorded) {
  Cache cache;
  cache.Init(db_.Path().string(), {20000, 10000}, &root_dir_, false);
  auto bad = a_->Add_Picture("bad.jpg", Date(2007));
  bad->set_broken(true);
  auto folder_x = root_->Add_Folder("x", Date(2007));
  folder_x->set_broken(true);
  Log_Capture log;
  cache.Construct_Thumbnail("", &root_dir_);

  std::vector<std::string> errors;
  for (const auto& line : log.Lines()) {
    if (line.rfind("ERROR - ", 0) == 0) errors.push_back(line);
  }
  // One line for the picture (at the first scale that fails it), one for
  // the folder; each carries the message, then the information and the
  // call stack.
  ASSERT_EQ(errors.size(), 2u);
  // The picture is named, whatever the exception's text says.
  EXPECT_THAT(errors[0], HasSubstr("ERROR - picture /a/bad.jpg, budget 10000 - "
                                   "thumbnail_fakes:broken picture bad.jpg"));
  EXPECT_THAT(errors[1], HasSubstr("ERROR - thumbnail_fakes:broken folder"));
  EXPECT_THAT(log.Text(), HasSubstr("THUMBNAIL_FAKES.BROKEN"));
  // The failed picture counts as done; the failed folder does not.
  EXPECT_EQ(Recorded("/a"), Date_Bytes(Date(2007)));
  EXPECT_EQ(Recorded("/x"), "<none>");
  EXPECT_TRUE(Has_Thumbnail(20000, "/a/a2.jpg"));
  EXPECT_FALSE(Has_Thumbnail(20000, "/a/bad.jpg"));
  // The failed folder is tried again on the next pass.
  cache.Construct_Thumbnail("", &root_dir_);
  EXPECT_TRUE(folder_x->Wait_For_Listings(2, kTimeout));
  EXPECT_EQ(bad->builds(), 2);
  cache.Close();
}

// A full thumbnail disk (here: the databases may not grow) under a walk
// that runs pass after pass: after one refused store per database the walk
// builds nothing more, and each database writes one line, until a minute
// has passed, when the walk tries one store again. Requests are built and
// served meanwhile, not stored. Once there is room, a request's store that
// goes through sets the walk building again, and it fills the cache.
TEST_F(PrefetchWalkTest, FullDiskPausesTheWalkUntilThereIsRoom) {
  constexpr int kScales[] = {20000, 10000};
  {
    Cache cache;
    cache.Init(db_.Path().string(), {20000, 10000}, &root_dir_, false);
    cache.Close();
  }
  std::uintmax_t limit = 0;
  for (const auto& entry : fs::directory_iterator(db_.Path())) {
    limit = std::max(limit, fs::file_size(entry.path()));
  }
  const auto counted_lines = [](Log_Capture& log) {
    int lines = 0;
    for (const auto& line : log.Lines()) {
      if (line.find("no room for the update") != std::string::npos) ++lines;
    }
    return lines;
  };
  thumbnail_fakes::Test_Clock clock;
  // The log's file is under the limit too: only the error lines are kept.
  vek::log::Debug_Log.store(false);
  struct Debug_Back {
    ~Debug_Back() { vek::log::Debug_Log.store(true); }
  } debug_back;
  Log_Capture log;
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  auto full = std::make_unique<test_support::Scoped_File_Size_Limit>(limit);
  Cache cache(std::chrono::milliseconds(1), 0, clock.Function());
  cache.Init(db_.Path().string(), {20000, 10000}, &root_dir_, true);
  // Passes of the walk, each of which lists the root.
  const auto passes = [&](int count) {
    return root_->Wait_For_Listings(root_->listings() + count, kTimeout);
  };
  ASSERT_TRUE(passes(30));
  // One refused build per database, whatever the passes.
  EXPECT_EQ(Total_Builds(), 2);
  EXPECT_EQ(counted_lines(log), 2) << log.Text();

  // Requests get their thumbnails, built each time, stored never.
  int builds = Total_Builds();
  for (const auto& folder : {root_, a_, b_, n_, c_}) {
    Fake_Directory directory(folder);
    for (const auto& picture : folder->pictures()) {
      const auto image = directory.Get_Image(picture->name());
      for (int scale : kScales) {
        SCOPED_TRACE(picture->name() + " @" + std::to_string(scale));
        EXPECT_EQ(cache.Get_Thumbnail("/x", image.get(), scale),
                  vek::thumbnail::Construct_Thumbnail(image.get(), scale));
        builds += 2;
      }
    }
  }
  ASSERT_TRUE(passes(30));
  EXPECT_EQ(Total_Builds(), builds);
  EXPECT_EQ(counted_lines(log), 2) << log.Text();
  for (int scale : kScales) EXPECT_FALSE(Has_Thumbnail(scale, "/r1.jpg"));

  // A minute on, the walk tries one store per database again, and the line
  // counts the stores dropped since the last one.
  clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(passes(30));
  EXPECT_EQ(Total_Builds(), builds + 2);
  EXPECT_EQ(counted_lines(log), 4) << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr("; 6 more updates dropped for lack of "
                                    "room since the last such line"));

  // Room again: a request's store goes through for each database, and the
  // walk fills the cache without waiting for the minute.
  full.reset();
  std::signal(SIGXFSZ, previous_handler);
  Fake_Directory directory(root_);
  const auto image = directory.Get_Image("r1.jpg");
  for (int scale : kScales) cache.Get_Thumbnail("", image.get(), scale);
  EXPECT_TRUE(thumbnail_fakes::Spin_Until(
      [&] {
        for (const char* key : {"/r1.jpg", "/a/a1.jpg", "/a/a2.jpg",
                                "/a/b/b1.jpg", "/n/n1.jpg", "/n/c/c1.jpg"}) {
          for (int scale : kScales) {
            if (!Has_Thumbnail(scale, key)) return false;
          }
        }
        return true;
      },
      kTimeout));
  EXPECT_EQ(counted_lines(log), 4);
  cache.Close();
}

// The root is walked on every pass: a picture there that cannot be built
// is written once, at one scale, and again only once it has changed.
TEST_F(PrefetchWalkTest, APictureThatFailsIsWrittenOnceUntilItChanges) {
  Cache cache;
  cache.Init(db_.Path().string(), {600000, 20000, 10000}, &root_dir_, false);
  auto bad = root_->Add_Picture("cmyk.jpg", Date(2007));
  bad->set_broken(true);
  struct Pass {
    const char* what;
    std::function<void()> change;
    int lines;
  } passes[] = {
      {"first pass", [] {}, 1},
      {"same picture", [] {}, 0},
      {"same picture again", [] {}, 0},
      {"picture changed", [&] { bad->set_date(Date(2008)); }, 1},
      {"unchanged since", [] {}, 0},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.what);
    pass.change();
    Log_Capture log;
    const int builds = bad->builds();
    cache.Construct_Thumbnail("", &root_dir_);
    EXPECT_EQ(bad->builds() - builds, 3);  // tried at every scale
    int lines = 0;
    for (const auto& line : log.Lines()) {
      if (line.find("ERROR - picture /cmyk.jpg") == 0) ++lines;
    }
    EXPECT_EQ(lines, pass.lines) << log.Text();
  }
  cache.Close();
}

// A walk while the disk is full stores nothing in the databases that have
// no room: it must not record the directories those thumbnails belong to,
// nor their ancestors, or no later walk would fill them in. After its first
// refused store it builds nothing more for that database, for a minute.
// Once space is back the next walk after that minute stores every
// thumbnail and records every directory.
TEST_F(PrefetchWalkTest,
       WalkWhileStoresAreRefusedLeavesItsDirectoriesToTheNext) {
  constexpr int kScales[] = {20000, 10000};
  const char* const kKeys[] = {"/r1.jpg",     "/a/a1.jpg", "/a/a2.jpg",
                               "/a/b/b1.jpg", "/n/n1.jpg", "/n/c/c1.jpg"};
  // Makes a database too large to grow under the limit set below.
  const std::string kFiller(1 << 20, 'f');
  struct Case {
    const char* name;
    std::vector<int> full;  // scales whose databases have no room
    bool a_stored_before;   // /a's own thumbnails are stored already
  };
  const Case cases[] = {
      {"every scale full", {20000, 10000}, false},
      {"largest scale full", {20000}, false},
      {"only a sub-directory's stores refused", {20000, 10000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(db_.Path())) {
      fs::remove_all(entry.path());
    }
    thumbnail_fakes::Test_Clock clock;
    Cache cache(std::chrono::seconds(10), 0, clock.Function());
    cache.Init(db_.Path().string(), {20000, 10000}, &root_dir_, false);
    if (c.a_stored_before) {
      Fake_Directory directory(a_);
      for (int scale : kScales) {
        for (auto& picture : a_->pictures()) {
          cache.Get_Thumbnail("/a/", directory.Get_Image(picture->name()).get(),
                              scale);
        }
      }
    }
    std::uintmax_t limit = 0;
    for (int scale : c.full) {
      const std::string name =
          vek::thumbnail::Thumbnail_File_Name(db_.Path().string(), scale);
      File_Type same_file;
      same_file.Open(name, false);
      ASSERT_TRUE(same_file.Store("/filler", kFiller));
      limit = limit == 0 ? fs::file_size(name)
                         : std::min(limit, fs::file_size(name));
    }
    // One refused store per full database; its other thumbnails wait.
    const int refusals = static_cast<int>(c.full.size());
    const int builds_before = Total_Builds();
    {
      Log_Capture log;
      auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
      {
        test_support::Scoped_File_Size_Limit full(limit);
        cache.Construct_Thumbnail("", &root_dir_);
      }
      std::signal(SIGXFSZ, previous_handler);
      int refused = 0;
      for (const auto& line : log.Lines()) {
        if (line.find("gdbm_store not tried: no room for the update") !=
            std::string::npos) {
          ++refused;
        }
      }
      EXPECT_EQ(refused, refusals);
      EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr("[Touch]"))));
    }
    for (const char* url : {"/a", "/a/b", "/n/c"}) {
      SCOPED_TRACE(url);
      EXPECT_EQ(Recorded(url), "<none>");
    }

    // Within the minute the walk builds nothing for the full databases.
    const int builds_while_full = Total_Builds();
    cache.Construct_Thumbnail("", &root_dir_);
    EXPECT_EQ(Total_Builds(), builds_while_full);
    EXPECT_EQ(Recorded("/a"), "<none>");
    clock.Advance(std::chrono::seconds(61));
    cache.Construct_Thumbnail("", &root_dir_);
    // Every thumbnail is built once, and each refused one once more.
    const int missing = 12 - (c.a_stored_before ? 4 : 0);
    EXPECT_EQ(Total_Builds() - builds_before, missing + refusals);
    for (const char* key : kKeys) {
      for (int scale : kScales) {
        SCOPED_TRACE(std::string(key) + " @" + std::to_string(scale));
        EXPECT_TRUE(Has_Thumbnail(scale, key));
      }
    }
    for (const char* url : {"/a", "/a/b", "/n/c"}) {
      SCOPED_TRACE(url);
      EXPECT_EQ(Recorded(url), Date_Bytes(Date(2007)));
    }
    cache.Close();
  }
}

TEST_F(PrefetchWalkTest, WithoutScalesDirectoriesAreStillRecorded) {
  Cache cache;
  cache.Init(db_.Path().string(), {}, &root_dir_, false);
  cache.Construct_Thumbnail("", &root_dir_);
  EXPECT_EQ(Total_Builds(), 0);
  EXPECT_EQ(Recorded("/a/b"), Date_Bytes(Date(2007)));
  EXPECT_EQ(Recorded("/n/c"), Date_Bytes(Date(2007)));
  cache.Close();
}

TEST_F(PrefetchWalkTest, DirectoryCallsRefuseNullAndTouchIgnoresTheRoot) {
  Cache cache;
  cache.Init(db_.Path().string(), {20000}, &root_dir_, false);
  EXPECT_THROW(cache.Construct_Thumbnail("/a", nullptr),
               base::Constraint_Error);
  EXPECT_THROW(cache.Should_Explore_Directory("/a", nullptr),
               base::Constraint_Error);
  EXPECT_THROW(cache.Touch("/a", nullptr), base::Constraint_Error);
  Fake_Directory directory_a(a_);
  cache.Touch("", &directory_a);
  EXPECT_EQ(Recorded(""), "<none>");
  EXPECT_TRUE(cache.Should_Explore_Directory("/a", &directory_a));
  cache.Touch("/a", &directory_a);
  EXPECT_FALSE(cache.Should_Explore_Directory("/a", &directory_a));
  EXPECT_TRUE(cache.Should_Explore_Directory("/a", &root_dir_));  // no date
  a_->set_date(Date(2007, 1));
  EXPECT_TRUE(cache.Should_Explore_Directory("/a", &directory_a));
  cache.Close();
}

TEST_F(PrefetchWalkTest, TaskWalksAgainAfterThePauseAndCloseEndsIt) {
  Cache cache(std::chrono::milliseconds(1));
  Log_Capture log;
  cache.Init(db_.Path().string(), {20000, 10000}, &root_dir_, true);
  // Three listings of the root: two passes are complete.
  ASSERT_TRUE(root_->Wait_For_Listings(3, kTimeout));
  cache.Close();
  EXPECT_EQ(Total_Builds(), 6 * 2);
  const auto lines = log.Lines();
  const long launch =
      Find(lines, "DEBUG - [Init] Launching background prefetch task");
  const long sync =
      Find(lines, "DEBUG - [Close] Sync with the background thread");
  const long abording = Find(lines, "DEBUG - [Prefetch_Thumbnails] abording");
  const long done = Find(lines, "DEBUG - [Close] Sync done");
  EXPECT_GE(launch, 0);
  EXPECT_LT(launch, sync);
  EXPECT_LT(sync, abording);
  EXPECT_LT(abording, done);
  EXPECT_EQ(Find(lines, "DEBUG - [Prefetch_Thumbnails] Is_Closed"), -1);
  EXPECT_EQ(lines.back(), "DEBUG - [Close] Sync done");
}

TEST_F(PrefetchWalkTest, CloseDuringAPassStopsAfterTheThumbnailInProgress) {
  Cache cache;  // the real 10 s pause: Close must not wait for it
  auto a1 = a_->pictures()[0];
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  a1->set_on_build([&] {
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, kTimeout, [&] { return released; });
  });
  Log_Capture log;
  cache.Init(db_.Path().string(), {20000, 10000}, &root_dir_, true);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kTimeout, [&] { return started; }));
  }
  const auto start = std::chrono::steady_clock::now();
  std::thread closer([&] { cache.Close(); });
  ASSERT_TRUE(thumbnail_fakes::Spin_Until([&] { return cache.Is_Closing(); },
                                          kTimeout));
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // The root's picture was done before /a was entered; in /a only the
  // thumbnail in progress was finished.
  EXPECT_EQ(a1->builds(), 1);
  EXPECT_TRUE(Has_Thumbnail(10000, "/a/a1.jpg"));
  EXPECT_EQ(a_->pictures()[1]->builds(), 0);
  EXPECT_EQ(b_->pictures()[0]->builds(), 0);
  EXPECT_EQ(Recorded("/a"), "<none>");
  const auto lines = log.Lines();
  const long abording = Find(lines, "DEBUG - [Prefetch_Thumbnails] abording");
  EXPECT_GE(abording, 0);
  EXPECT_LT(Find(lines, "DEBUG - [Close] Sync with the background thread"),
            abording);
  EXPECT_LT(abording, Find(lines, "DEBUG - [Close] Sync done"));
}

TEST_F(PrefetchWalkTest, FailingRootEndsTheTaskAndCloseStillCloses) {
  Cache cache;
  Log_Capture log;
  cache.Init(db_.Path().string(), {20000}, nullptr, true);
  cache.Close();
  EXPECT_THAT(log.Text(), HasSubstr("ERROR - vek-thumbnail: access check"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("abording")));
  // The databases were closed: they open again.
  File_Type folder;
  folder.Open(vek::thumbnail::Thumbnail_File_Name(db_.Path().string(), 20000),
              false);
}

TEST_F(PrefetchWalkTest, TaskIsLaunchedOnce) {
  Cache cache;
  cache.Init(db_.Path().string(), {20000}, &root_dir_, true);
  cache.Close();
  EXPECT_THROW(cache.Init(db_.Path().string(), {20000}, &root_dir_, true),
               vek::thumbnail::Tasking_Error);
}

// The process's prefetch thread never keeps the program alive: leaving
// without Close ends the walk after the thumbnail in progress.
TEST_F(PrefetchWalkTest, ProgramEndsWithoutClose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::mutex mu;
        std::condition_variable cv;
        bool started = false;
        a_->pictures()[0]->set_on_build([&] {
          std::lock_guard<std::mutex> lock(mu);
          started = true;
          cv.notify_all();
        });
        vek::thumbnail::Init(db_.Path().string(), {20000, 10000}, &root_dir_,
                             true);
        bool seen = false;
        {
          std::unique_lock<std::mutex> lock(mu);
          seen = cv.wait_for(lock, kTimeout, [&] { return started; });
        }
        // Unlinking leaves the open files usable to the walk.
        fs::remove_all(db_.Path().string());
        std::exit(seen ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

// A prefetch thread that cannot be made fails Init, and Close then waits for
// no thread. Root makes threads beyond any limit: the test is run again as
// an unprivileged user.
TEST(PrefetchStartTest, ThreadThatCannotStartIsNotWaitedFor) {
  if (::geteuid() == 0) GTEST_SKIP() << "root makes threads beyond any limit";
  Temp_Dir db;
  auto root = std::make_shared<Folder>("", No_Timestamp);
  Fake_Directory root_dir(root);
  Cache cache;
  {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
    EXPECT_THROW(cache.Init(db.Path().string(), {20000}, &root_dir, true),
                 std::system_error);
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0);
  }
  Log_Capture log;
  cache.Close();
  EXPECT_THAT(log.Lines(), Contains("DEBUG - [Prefetch_Thumbnails] Is_Closed"));
}

// A tree of pictures on disk to mount in the composite catalogue, and a
// directory for the cache's files. One thread only.
class Picture_Tree {
 public:
  const fs::path& Root() const { return pictures_.Path(); }
  std::string Database() const { return database_.Path().string(); }

  // Writes a colour picture at name, relative to the root, dated an hour
  // ago: the thumbnail of a picture written within the last seconds is not
  // stored.
  void Write_Picture(const std::string& name, long width, long height,
                     const testing_jpeg::Sample_Fn& sample) {
    const fs::path path = Root() / name;
    testing_jpeg::Write_Jpeg(path.string(), width, height,
                             tarsel::Jpeg_Type::RVB, sample);
    fs::last_write_time(
        path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  // A composite catalogue with the tree mounted at mount_point.
  vek::compositecatalog::Catalog_Access Mount(const std::string& mount_point) {
    auto mounts = std::make_shared<vek::compositecatalog::CatEntry_Array>();
    mounts->push_back(
        {vek::filecatalog::Init(nullptr, Root().string()), mount_point});
    return vek::compositecatalog::Init(nullptr, mounts);
  }

  // Opens the cache's thumbnails of one scale for reading.
  void Open_Thumbnails(File_Type& thumbs, int scale) const {
    thumbs.Open(vek::thumbnail::Thumbnail_File_Name(Database(), scale), true);
  }

 private:
  Temp_Dir pictures_;
  Temp_Dir database_;
};

// Every sample of a picture at one level.
testing_jpeg::Sample_Fn Level(std::uint8_t level) {
  return [level](long, long, int) { return level; };
}

// The walk's keys are the keys of the requests: a tree on disk mounted in
// the composite catalogue.
TEST(PrefetchCatalogueTest, WalkStoresUnderTheRequestKeys) {
  Picture_Tree tree;
  fs::create_directories(tree.Root() / "sub");
  fs::create_directories(tree.Root() / ".hidden");
  for (const char* name : {"x.jpg", "sub/y.jpg", ".hidden/z.jpg"}) {
    tree.Write_Picture(name, 60, 40, Level(128));
  }
  auto composite = tree.Mount("/m");
  auto root = composite->Get_Directory("/");

  Cache cache;
  cache.Init(tree.Database(), {600, 200}, root.get(), false);
  cache.Construct_Thumbnail("", root.get());

  File_Type dates;
  dates.Open(vek::thumbnail::Directories_File_Name(tree.Database()), true);
  EXPECT_TRUE(dates.Exists("/m/sub"));
  EXPECT_FALSE(dates.Exists("/m"));
  EXPECT_FALSE(dates.Exists("/m/.hidden"));

  File_Type thumbs;
  tree.Open_Thumbnails(thumbs, 600);
  EXPECT_FALSE(thumbs.Exists("/m/.hidden/z.jpg"));
  for (const char* dir_url : {"/m/", "/m/sub/"}) {
    SCOPED_TRACE(dir_url);
    auto directory = composite->Get_Directory(dir_url);
    auto images = directory->Get_ImageList();
    ASSERT_EQ(images.Length(), 1u);
    const auto& image = images.Item(1);
    const std::string key =
        vek::url::StripLastDelimiter(dir_url) + "/" + image->Get_Name();
    ASSERT_TRUE(thumbs.Exists(key));
    const std::string stored = thumbs.Get(key);
    EXPECT_EQ(stored.substr(0, 24), Date_Bytes(image->Get_Timestamp()));
    // The request is served from the record.
    EXPECT_EQ(cache.Get_Thumbnail(dir_url, image.get(), 600),
              stored.substr(24));
  }
  cache.Close();
}

// A symbolic link back up the tree is walked into once and skipped there:
// every picture is built under its own URL only.
TEST(PrefetchCatalogueTest, LinkBackUpTheTreeIsWalkedOnce) {
  struct Case {
    const char* link;
    std::string target;  // relative to the link's directory, or absolute
    const char* skipped_url;
    const char* absent_key;
  } cases[] = {
      {"a/loop", ".", "/a/loop", "/a/loop/y.jpg"},
      {"a/b/up", "..", "/a/b/up", "/a/b/up/y.jpg"},
      {"a/b/top", "<root>", "/a/b/top", "/a/b/top/x.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Picture_Tree tree;
    const fs::path& root = tree.Root();
    fs::create_directories(root / "a" / "b");
    for (const char* name : {"x.jpg", "a/y.jpg", "a/b/z.jpg"}) {
      tree.Write_Picture(name, 16, 12, Level(90));
    }
    fs::create_directory_symlink(
        c.target == "<root>" ? root : fs::path(c.target), root / c.link);
    auto composite = tree.Mount("/");
    auto top = composite->Get_Directory("/");

    Log_Capture log;
    Cache cache;
    cache.Init(tree.Database(), {300}, top.get(), false);
    cache.Construct_Thumbnail("", top.get());
    cache.Close();

    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find("DEBUG - Check ") == 0;
                            }),
              4);  // the root, a, a/b and the link
    EXPECT_THAT(lines, Contains(std::string("DEBUG - skipping ") +
                                c.skipped_url + " : directory already walked"));
    File_Type thumbs;
    tree.Open_Thumbnails(thumbs, 300);
    for (const char* key : {"/x.jpg", "/a/y.jpg", "/a/b/z.jpg"}) {
      EXPECT_TRUE(thumbs.Exists(key)) << key;
    }
    EXPECT_FALSE(thumbs.Exists(c.absent_key));
  }
}

// The walk decodes a picture once for the budgets of one reduction; every
// stored thumbnail is still byte for byte what building it alone gives.
// 1200 x 800 decodes 10000 and 20000 at 1/4, 50000 at 1/2, 200000 and
// 600000 at full size.
TEST(PrefetchCatalogueTest, SharedDecodesStoreWhatEachBuildAloneGives) {
  Picture_Tree tree;
  for (const char* name : {"p1.jpg", "p2.jpg"}) {
    const long seed = name[1];
    tree.Write_Picture(name, 1200, 800, [seed](long column, long line, int k) {
      return static_cast<std::uint8_t>(
          ((column * 3 + k) * 7 + line * 3 + seed) & 0xFF);
    });
  }
  auto composite = tree.Mount("/m");
  auto root = composite->Get_Directory("/");
  const std::vector<int> scales = {600000, 200000, 50000, 20000, 10000};

  Cache cache;
  cache.Init(tree.Database(), scales, root.get(), false);
  cache.Construct_Thumbnail("", root.get());
  cache.Close();

  auto directory = composite->Get_Directory("/m/");
  auto images = directory->Get_ImageList();
  ASSERT_EQ(images.Length(), 2u);
  for (int scale : scales) {
    File_Type thumbs;
    tree.Open_Thumbnails(thumbs, scale);
    for (const auto& image : images.Col()) {
      SCOPED_TRACE(testing::Message() << image->Get_Name() << "@" << scale);
      const std::string key = "/m/" + image->Get_Name();
      ASSERT_TRUE(thumbs.Exists(key));
      EXPECT_EQ(thumbs.Get(key).substr(24),
                vek::thumbnail::Construct_Thumbnail(image.get(), scale));
    }
  }
}

}  // namespace

namespace {

// A picture replaced by rename (a new file written aside, then renamed over
// it, as editors and rsync do), landscape and portrait in turn, while
// callers ask for its thumbnail: every thumbnail is that of one whole
// version, byte for byte, never a mix of the two; at a configured scale
// (stored and served from the database) and at a budget that is not one.
TEST(PictureReplacedTest, RenamedOverWhileReadGivesOneWholeVersion) {
  Picture_Tree tree;
  const fs::path picture = tree.Root() / "p.jpg";
  struct Version {
    const char* name;
    long width, height;
  } versions[] = {{"landscape.jpg", 96, 64}, {"portrait.jpg", 64, 96}};
  for (const Version& version : versions) {
    tree.Write_Picture(
        version.name, version.width, version.height,
        [&](long column, long line, int k) {
          return static_cast<std::uint8_t>(
              (column * 7 + line * 3 + k * 50 + version.width) & 0xFF);
        });
  }
  auto catalog = vek::filecatalog::Init(nullptr, tree.Root().string());
  auto root = catalog->Get_Directory("/");
  const int budgets[] = {2000, 3000};
  // What building each version alone gives, per budget.
  std::map<int, std::vector<std::string>> expected;
  for (const Version& version : versions) {
    auto image = root->Get_Image(version.name);
    ASSERT_NE(image, nullptr);
    for (int budget : budgets) {
      expected[budget].push_back(
          vek::thumbnail::Construct_Thumbnail(image.get(), budget));
    }
  }
  ASSERT_NE(expected[2000][0], expected[2000][1]);
  fs::copy_file(tree.Root() / versions[0].name, picture);

  Cache cache;
  cache.Init(tree.Database(), {2000}, nullptr, false);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    constexpr int kReplacements = 300;
    for (int k = 1; k <= kReplacements; ++k) {
      const fs::path aside = tree.Root() / ".aside.tmp";
      fs::copy_file(tree.Root() / versions[k % 2].name, aside,
                    fs::copy_options::overwrite_existing);
      fs::rename(aside, picture);
    }
    done.store(true);
  });
  std::atomic<int> served{0};
  std::atomic<int> changing{0};
  std::vector<std::string> wrong;
  std::mutex wrong_mu;
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 3; ++reader) {
    readers.emplace_back([&, reader] {
      const int budget = budgets[reader % 2];
      while (!done.load()) {
        auto image = root->Get_Image("p.jpg");
        if (image == nullptr) continue;
        try {
          const std::string thumbnail = cache.Get_Thumbnail(
              "/", image.get(), budget, vek::thumbnail::When_Full::kWait);
          ++served;
          if (thumbnail != expected[budget][0] &&
              thumbnail != expected[budget][1]) {
            std::lock_guard<std::mutex> lock(wrong_mu);
            wrong.push_back(std::to_string(budget));
          }
        } catch (const vek::catalog::Picture_Changing&) {
          ++changing;
        }
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  cache.Close();
  EXPECT_GT(served.load(), 0);
  EXPECT_THAT(wrong, testing::IsEmpty())
      << served.load() << " served, " << changing.load() << " changing";
}

// prefix, number, suffix; appended one by one, as g++ 12 warns of a false
// overlap in a literal followed by a temporary string.
std::string Numbered(const char* prefix, int number, const char* suffix) {
  std::string name = prefix;
  name += std::to_string(number);
  name += suffix;
  return name;
}

// A pipe named like a picture beside pictures is no picture: it is not
// listed, not found, and never opened in a way that waits, so the walk
// builds every other thumbnail and returns.
TEST(PictureReplacedTest, PipeNamedLikeAPictureIsNoPictureAndNeverWaitedOn) {
  Picture_Tree tree;
  constexpr int kPictures = 20;
  for (int k = 0; k < kPictures; ++k) {
    tree.Write_Picture(Numbered("p", k, ".jpg"), 40, 30, Level(90));
  }
  const fs::path pipe = tree.Root() / "pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  auto catalog = vek::filecatalog::Init(nullptr, tree.Root().string());
  auto root = catalog->Get_Directory("/");
  EXPECT_EQ(root->Get_Image("pipe.jpg"), nullptr);
  std::vector<std::string> sub_directories, images;
  root->Get_Names(sub_directories, images);
  EXPECT_EQ(images.size(), static_cast<std::size_t>(kPictures));
  EXPECT_THAT(images, Not(Contains("pipe.jpg")));
  // An object made for it (a picture swapped for a pipe after its lookup)
  // refuses without waiting for a writer.
  vek::filecatalog::Image swapped(catalog, "", "pipe.jpg");
  try {
    swapped.Create_Thumbnail(600);
    ADD_FAILURE() << "no exception";
  } catch (const vek::filecatalog::File_Error& error) {
    EXPECT_EQ(error.Blame(), base::Exception::Cause::kNot_Found);
  }
  EXPECT_THROW(swapped.Open_Content(), vek::filecatalog::File_Error);
  EXPECT_THROW(swapped.Get_Content(), vek::filecatalog::File_Error);

  Cache cache;
  cache.Init(tree.Database(), {600}, root.get(), false);
  cache.Construct_Thumbnail("", root.get());
  cache.Close();
  File_Type thumbs;
  tree.Open_Thumbnails(thumbs, 600);
  for (int k = 0; k < kPictures; ++k) {
    EXPECT_TRUE(thumbs.Exists(Numbered("/p", k, ".jpg"))) << k;
  }
  EXPECT_FALSE(thumbs.Exists("/pipe.jpg"));
}

}  // namespace
