#include "catalog/dbm_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using test_support::Log_Capture;
using vek::dbmstorage::File_Type;
using vek::dbmstorage::Not_Found;
using vek::dbmstorage::Not_Initialized;
using vek::dbmstorage::Open_File_Failed;
using vek::dbmstorage::Read_Only_Mode;

// Runs f and returns "<name> <message>" of the base::Exception it raises.
std::string Raised(const std::function<void()>& action) {
  try {
    action();
  } catch (const base::Exception& e) {
    return e.Name() + " " + e.Message();
  }
  return "nothing raised";
}

class DBMStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dbm_storage_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }

  fs::path dir_;
};

TEST_F(DBMStorageTest, NeverOpenedAndClosedObjectsRefuseEveryOperation) {
  File_Type never;
  File_Type closed;
  closed.Open(Path("a.db"), false);
  closed.Store("k", "v");
  closed.Close();
  for (File_Type* file : {&never, &closed}) {
    SCOPED_TRACE(file == &never ? "never opened" : "closed");
    EXPECT_FALSE(file->Exists("k"));
    EXPECT_EQ(Raised([&] { file->Get("k"); }),
              "VEK.DBMSTORAGE.NOT_INITIALIZED vek-dbmstorage:95");
    EXPECT_EQ(Raised([&] { file->Store("k", "v"); }),
              "VEK.DBMSTORAGE.NOT_INITIALIZED vek-dbmstorage:57");
    EXPECT_EQ(Raised([&] { file->Delete("k"); }),
              "VEK.DBMSTORAGE.NOT_INITIALIZED vek-dbmstorage:24");
    EXPECT_EQ(Raised([&] { file->Close(); }),
              "VEK.DBMSTORAGE.NOT_INITIALIZED vek-dbmstorage:182");
  }
}

TEST_F(DBMStorageTest, OpenCreatesOnlyForWritersAndOnlyInExistingDirectories) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  File_Type writer;
  writer.Open(Path("new.db"), false);
  struct stat status {};
  ASSERT_EQ(::stat(Path("new.db").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0664 & ~mask);

  struct Case {
    std::string name;
    bool read_only;
  } cases[] = {{Path("missing/x.db"), false},
               {Path("missing/x.db"), true},
               {Path("absent.db"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.read_only ? " read-only" : " read-write"));
    File_Type file;
    EXPECT_EQ(Raised([&] { file.Open(c.name, c.read_only); }),
              "VEK.DBMSTORAGE.OPEN_FILE_FAILED vek-dbmstorage:170");
    // The file and the system's reason, for a start that fails on it.
    try {
      file.Open(c.name, c.read_only);
    } catch (const Open_File_Failed& error) {
      EXPECT_EQ(error.Detail(),
                "\"" + c.name + "\": No such file or directory");
    }
    EXPECT_FALSE(file.Exists("k"));
    EXPECT_THROW(file.Close(), Not_Initialized);
  }
  EXPECT_FALSE(fs::exists(Path("absent.db")));
}

TEST_F(DBMStorageTest, StoreReplacesAndGetReturnsTheExactBytes) {
  File_Type file;
  file.Open(Path("a.db"), false);
  const std::string first("\x00\xff\x01 first", 9);
  const std::string second("\xd8\x00second value", 14);
  file.Store("/a/b/x.jpg", first);
  EXPECT_TRUE(file.Exists("/a/b/x.jpg"));
  EXPECT_EQ(file.Get("/a/b/x.jpg"), first);
  file.Store("/a/b/x.jpg", second);
  EXPECT_EQ(file.Get("/a/b/x.jpg"), second);
  // Keys are their bytes without a terminator: a prefix is another key.
  EXPECT_FALSE(file.Exists("/a/b/x.jp"));
  EXPECT_EQ(Raised([&] { file.Get("/a/b/x.jp"); }),
            "VEK.DBMSTORAGE.NOT_FOUND vek-dbmstorage:146");
  EXPECT_TRUE(file.Delete("/a/b/x.jpg"));
  EXPECT_FALSE(file.Delete("/a/b/x.jpg"));
  EXPECT_FALSE(file.Exists("/a/b/x.jpg"));
  EXPECT_THROW(file.Get("/a/b/x.jpg"), Not_Found);
}

TEST_F(DBMStorageTest, EmptyValueIsRefusedAndChangesNothing) {
  File_Type file;
  file.Open(Path("a.db"), false);
  file.Store("k", "old");
  EXPECT_THROW(file.Store("k", ""), base::Constraint_Error);
  EXPECT_THROW(file.Store("new", ""), base::Constraint_Error);
  EXPECT_EQ(file.Get("k"), "old");
  EXPECT_FALSE(file.Exists("new"));
}

TEST_F(DBMStorageTest, StoredValuesSurviveCloseAndReopen) {
  {
    File_Type file;
    file.Open(Path("a.db"), false);
    file.Store("k1", "one");
    file.Store("k2", "two");
    file.Close();
    file.Open(Path("a.db"), false);
    EXPECT_EQ(file.Get("k2"), "two");
  }
  File_Type again;
  again.Open(Path("a.db"), false);
  EXPECT_EQ(again.Get("k1"), "one");
}

TEST_F(DBMStorageTest, ReadOnlyObjectReadsButNeverWrites) {
  {
    File_Type writer;
    writer.Open(Path("a.db"), false);
    writer.Store("k", "value");
  }
  const auto size_before = fs::file_size(Path("a.db"));
  {
    File_Type reader;
    reader.Open(Path("a.db"), true);
    EXPECT_TRUE(reader.Exists("k"));
    EXPECT_EQ(reader.Get("k"), "value");
    EXPECT_EQ(Raised([&] { reader.Store("k", "other"); }),
              "VEK.DBMSTORAGE.READ_ONLY_MODE vek-dbmstorage:61");
    EXPECT_EQ(Raised([&] { reader.Store("k", ""); }),
              "VEK.DBMSTORAGE.READ_ONLY_MODE vek-dbmstorage:61");
    EXPECT_EQ(Raised([&] { reader.Delete("k"); }),
              "VEK.DBMSTORAGE.READ_ONLY_MODE vek-dbmstorage:28");
    reader.Close();
  }
  EXPECT_EQ(fs::file_size(Path("a.db")), size_before);
  File_Type check;
  check.Open(Path("a.db"), false);
  EXPECT_EQ(check.Get("k"), "value");
}

TEST_F(DBMStorageTest, ObjectsOfOneProcessShareAnOpenFile) {
  File_Type first;
  File_Type second;
  File_Type reader;
  first.Open(Path("a.db"), false);
  // Another spelling of the same file still finds the open handle.
  second.Open(dir_.string() + "/./a.db", false);
  reader.Open(Path("a.db"), true);
  first.Store("k", "from first");
  EXPECT_EQ(second.Get("k"), "from first");
  EXPECT_EQ(reader.Get("k"), "from first");
  EXPECT_THROW(reader.Store("k", "x"), Read_Only_Mode);
  first.Close();
  second.Store("k", "from second");
  EXPECT_EQ(reader.Get("k"), "from second");
  EXPECT_FALSE(first.Exists("k"));
  second.Close();
  reader.Close();
  // All closed: the file can be opened again from scratch.
  File_Type again;
  again.Open(Path("a.db"), false);
  EXPECT_EQ(again.Get("k"), "from second");
}

// Find keeps values it has read in memory: every change through any object
// sharing the file must show at once.
TEST_F(DBMStorageTest, FindSeesEveryChangeOfTheSharedFile) {
  File_Type never;
  EXPECT_FALSE(never.Find("k"));
  File_Type first;
  File_Type second;
  first.Open(Path("a.db"), false);
  second.Open(Path("a.db"), false);
  auto found = [&](File_Type& file) {
    const auto value = file.Find("k");
    return value ? std::string(value->View()) : std::string("(none)");
  };
  EXPECT_EQ(found(first), "(none)");
  first.Store("k", "one");
  EXPECT_EQ(found(second), "one");
  EXPECT_EQ(found(first), "one");  // now from memory
  second.Store("k", "two");
  EXPECT_EQ(found(first), "two");
  const auto held = first.Find("k");
  EXPECT_TRUE(second.Delete("k"));
  EXPECT_EQ(found(first), "(none)");
  EXPECT_EQ(held->View(), "two");  // a value handed out stays whole
  // Binary bytes come back exact, and a value too large to keep in memory
  // is read from the file each time.
  const std::string binary("a\0b\xff", 4);
  const std::string large(1 << 20, 'x');
  first.Store("bin", binary);
  first.Store("large", large);
  EXPECT_EQ(first.Find("bin")->View(), binary);
  EXPECT_EQ(second.Find("large")->View(), large);
  second.Store("large", "small now");
  EXPECT_EQ(first.Find("large")->View(), "small now");
  first.Close();
  EXPECT_FALSE(first.Find("bin"));
}

TEST_F(DBMStorageTest, FileOpenForReadingCannotBeOpenedForWriting) {
  {
    File_Type create;
    create.Open(Path("a.db"), false);
  }
  File_Type reader;
  reader.Open(Path("a.db"), true);
  File_Type writer;
  EXPECT_THROW(writer.Open(Path("a.db"), false), Open_File_Failed);
  reader.Close();
  writer.Open(Path("a.db"), false);
  writer.Store("k", "v");
}

// Another process holds the writer's lock: the open waits for it, and
// succeeds when it is let go meanwhile (a crashed process whose lock
// outlives it briefly), else fails as before.
TEST_F(DBMStorageTest, OpenWaitsBrieflyForALockHeldByAnotherProcess) {
  struct Case {
    const char* what;
    bool released;
  } cases[] = {{"released while waiting", true}, {"held throughout", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Path(std::string(c.released ? "r" : "h") + ".db");
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      File_Type held;
      held.Open(name, false);
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    Log_Capture log;
    auto let_go = [&] {
      ::close(release[1]);
      int status = 0;
      ::waitpid(holder, &status, 0);
    };
    std::thread releaser;
    if (c.released) {
      releaser = std::thread([&] {
        const auto give_up =
            std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log.Text().find("is locked, waiting") == std::string::npos &&
               std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        let_go();
      });
    }
    File_Type waiting;
    if (c.released) {
      waiting.Open(name, false);
      waiting.Store("k", "v");
      EXPECT_EQ(waiting.Get("k"), "v");
      releaser.join();
    } else {
      EXPECT_THROW(waiting.Open(name, false), Open_File_Failed);
      EXPECT_THAT(log.Text(), testing::HasSubstr("Can't be writer"));
      let_go();
    }
    EXPECT_THAT(log.Text(),
                testing::HasSubstr("database " + name + " is locked, waiting"));
  }
}

TEST_F(DBMStorageTest, ConcurrentOperationsOnSharedFile) {
  File_Type first;
  File_Type second;
  first.Open(Path("a.db"), false);
  second.Open(Path("a.db"), false);
  constexpr int kThreads = 4;
  constexpr int kKeys = 50;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      File_Type& file = thread % 2 == 0 ? first : second;
      for (int k = 0; k < kKeys; ++k) {
        const std::string key =
            "/t" + std::to_string(thread) + "/" + std::to_string(k);
        file.Store(key, key + std::string(100, 'x'));
        EXPECT_TRUE(file.Exists(key));
        EXPECT_EQ(file.Get(key), key + std::string(100, 'x'));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key =
          "/t" + std::to_string(thread) + "/" + std::to_string(k);
      EXPECT_EQ(first.Get(key), key + std::string(100, 'x'));
    }
  }
}

// A file whose contents GDBM refuses (cut short, garbage in its first page)
// holds a cache: a writer sets it aside as "<name>.broken" (one copy, while
// the disk has room), starts on a new file and writes one error line naming
// it. A reader cannot, and fails naming the file and saying that it may be
// deleted. A file that cannot be opened for another reason (no directory)
// fails either way, with no advice.
TEST_F(DBMStorageTest, DamagedFileIsSetAsideForAWriterAndNamedToAReader) {
  const auto space = fs::space(dir_);
  if (space.available < (256u << 20)) GTEST_SKIP() << "too little room";
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const std::string&)> spoil;
    std::string reason;
  } cases[] = {
      {"cut to 600 bytes", Path("cut.db"),
       [](const std::string& name) { fs::resize_file(name, 600); },
       "Malformed database file header"},
      {"cut to 100 bytes", Path("short.db"),
       [](const std::string& name) { fs::resize_file(name, 100); },
       "Malformed database file header"},
      {"garbage in the first page", Path("garbage.db"),
       [](const std::string& name) {
         std::fstream file(name,
                           std::ios::in | std::ios::out | std::ios::binary);
         file << std::string(4096, 'g');
       },
       "Bad magic number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      File_Type file;
      file.Open(c.name, false);
      file.Store("k", "v");
    }
    c.spoil(c.name);
    const auto damaged_size = fs::file_size(c.name);
    Log_Capture log;
    File_Type reader;
    EXPECT_EQ(Raised([&] { reader.Open(c.name, true); }),
              "VEK.DBMSTORAGE.OPEN_FILE_FAILED vek-dbmstorage:170");
    EXPECT_THAT(
        log.Take(),
        testing::EndsWith("ERROR - [DBMStorage] gdbm_open failed: " + c.reason +
                          ", file " + c.name +
                          ". The database is a cache: the file " + c.name +
                          " can be deleted, and it will be rebuilt\n"));
    File_Type writer;
    writer.Open(c.name, false);
    EXPECT_THAT(log.Take(),
                testing::EndsWith("ERROR - [DBMStorage] database " + c.name +
                                  " cannot be opened (" + c.reason +
                                  "): moved to " + c.name +
                                  ".broken and created anew, its keys lost\n"));
    EXPECT_FALSE(writer.Exists("k"));
    EXPECT_TRUE(writer.Store("k", "new"));
    EXPECT_EQ(writer.Get("k"), "new");
    EXPECT_EQ(fs::file_size(c.name + ".broken"), damaged_size);
  }
  Log_Capture log;
  File_Type file;
  EXPECT_EQ(Raised([&] { file.Open(Path("missing/x.db"), false); }),
            "VEK.DBMSTORAGE.OPEN_FILE_FAILED vek-dbmstorage:170");
  EXPECT_THAT(log.Text(),
              testing::EndsWith("ERROR - [DBMStorage] gdbm_open failed: File "
                                "open error (No such file or directory, errno "
                                "2), file " +
                                Path("missing/x.db") + "\n"));
}

// A store the library refuses (here: the file may not grow) is not raised
// but written as an error line.
TEST_F(DBMStorageTest, FailingStoreWritesAnErrorLine) {
  const std::string name = Path("a.db");
  EXPECT_EXIT(
      {
        vek::log::Set_Output(vek::log::Standard(stderr));
        std::signal(SIGXFSZ, SIG_IGN);
        File_Type file;
        file.Open(name, false);
        file.Store("small", "v");
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = fs::file_size(name);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        file.Store("/big.jpg", std::string(1 << 20, 'x'));
        std::fprintf(stderr, "returned normally\n");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "ERROR - \\[DBMStorage\\] gdbm_store not tried: no room for the "
      "update \\(File too large, errno 27\\), file .*a.db, key /big.jpg\n"
      "(.|\n)*returned normally");
}

// Holds the file size limit of the process at bytes (a write past it fails
// as on a full disk) while it lives. One thread only.
class File_Size_Limit {
 public:
  explicit File_Size_Limit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~File_Size_Limit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  File_Size_Limit(const File_Size_Limit&) = delete;
  File_Size_Limit& operator=(const File_Size_Limit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

std::string Value(int k) {
  return std::string(3000, static_cast<char>('a' + k));
}
std::string Key(int k) { return "kept" + std::to_string(k); }

// Stores count values under Key(0), Key(1)...
void Fill(File_Type& file, int count) {
  for (int k = 0; k < count; ++k) file.Store(Key(k), Value(k));
}

// How many of the values Fill stored can be read back whole, through each
// way of reading.
int Kept(File_Type& file, int count) {
  int kept = 0;
  for (int k = 0; k < count; ++k) {
    const auto found = file.Find(Key(k));
    const bool whole = found && found->View() == Value(k);
    EXPECT_EQ(file.Exists(Key(k)), whole) << Key(k);
    if (whole) {
      EXPECT_EQ(file.Get(Key(k)), Value(k));
      ++kept;
    }
  }
  return kept;
}

int Count_Of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

void Append(const std::string& name, const std::string& bytes) {
  std::FILE* file = std::fopen(name.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

// Overwrites the first bytes of the file, where GDBM keeps its magic number.
void Spoil_Header(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite("spoiled!", 1, 8, file), 8u);
  std::fclose(file);
}

// Damages the file: the values stored last are cut off, and its header is
// spoiled while it is open, so that GDBM, reading one of those values and
// opening the file again to recover it, finds it unreadable.
void Damage_And_Read(File_Type& file, const std::string& name, int records) {
  file.Close();
  fs::resize_file(name, fs::file_size(name) - 7000);
  file.Open(name, false);
  Spoil_Header(name);
  for (int k = 0; k < records; ++k) file.Find(Key(k));
}

class DBMRecoveryTest : public DBMStorageTest {
 protected:
  void SetUp() override {
    DBMStorageTest::SetUp();
    name_ = Path("thumbnails_ 20000.db");
  }
  // Stores count values in a new file and closes it.
  void Make(int count) {
    File_Type file;
    file.Open(name_, false);
    Fill(file, count);
  }
  // Lines the repairs of the file wrote since the last call.
  std::string Repair_Lines() { return log_.Take(); }

  std::string name_;
  Log_Capture log_;
};

// A write refused for lack of room (here: the files may not grow) is not
// damage: the databases of every scale go on serving what they held, and
// store again as soon as there is room, with nothing lost and no copy made.
// Each file tells of its refusals in one line a minute, with their count.
TEST_F(DBMRecoveryTest, FullDiskKeepsEveryRecordAndStoresAgainWhenSpaceIsBack) {
  constexpr int kRecords = 6;
  const std::string names[] = {Path("thumbnails_ 600000.db"),
                               Path("thumbnails_ 20000.db"),
                               Path("Directories_date.db")};
  std::int64_t elapsed_ns = 0;
  const auto clock = [&elapsed_ns] {
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(elapsed_ns));
  };
  std::vector<std::unique_ptr<File_Type>> files;
  std::uintmax_t largest = 0;
  for (const std::string& name : names) {
    files.push_back(std::make_unique<File_Type>(clock));
    files.back()->Open(name, false);
    Fill(*files.back(), kRecords);
    largest = std::max(largest, fs::file_size(name));
  }
  log_.Take();
  {
    File_Size_Limit full(largest);
    // Rounds 0 to 2 within a minute, round 3 after it.
    for (int round = 0; round < 4; ++round) {
      if (round == 3)
        elapsed_ns +=
            std::chrono::nanoseconds(std::chrono::seconds(61)).count();
      for (std::size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(names[k] + " round " + std::to_string(round));
        File_Type& file = *files[k];
        EXPECT_FALSE(file.Store("big" + std::to_string(round),
                                std::string(1 << 20, 'x')));
        EXPECT_TRUE(file.Short_Of_Room());
        EXPECT_EQ(Kept(file, kRecords), kRecords);
        EXPECT_FALSE(file.Find("big" + std::to_string(round)));
      }
    }
  }
  const std::string lines = log_.Take();
  EXPECT_EQ(Count_Of(lines,
                     "gdbm_store not tried: no room for the update (File "
                     "too large, errno 27)"),
            6)
      << lines;
  EXPECT_EQ(Count_Of(lines,
                     ", key big3; 2 more updates dropped for lack of "
                     "room since the last such line\n"),
            3)
      << lines;
  EXPECT_THAT(lines, testing::Not(testing::ContainsRegex(
                         "damaged|deleted|broken|[1-9][0-9]* keys lost")));
  for (std::size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(names[k]);
    File_Type& file = *files[k];
    EXPECT_EQ(file.Losses(), 0u);
    EXPECT_TRUE(file.Store("after", "a"));
    EXPECT_FALSE(file.Short_Of_Room());
    EXPECT_TRUE(file.Store("big", std::string(1 << 20, 'y')));
    EXPECT_EQ(file.Get("after"), "a");
    EXPECT_EQ(file.Find("big")->View(), std::string(1 << 20, 'y'));
    file.Close();
    EXPECT_FALSE(fs::exists(names[k] + ".broken"));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 3);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    File_Type reopened;
    reopened.Open(name, true);
    EXPECT_EQ(Kept(reopened, kRecords), kRecords);
    EXPECT_EQ(reopened.Get("after"), "a");
    EXPECT_EQ(reopened.Get("big"), std::string(1 << 20, 'y'));
  }
  EXPECT_EQ(log_.Take(), "");
}

// A writer's file that cannot even be made for lack of room (a first start
// on a full disk; here: no file may grow) answers as empty and stores
// nothing, with one error line; once there is room it is made, a second
// after the attempt at the latest.
TEST_F(DBMRecoveryTest, FileThatCannotBeMadeForLackOfRoomIsMadeLater) {
  File_Type file;
  {
    File_Size_Limit full(16 << 10);
    file.Open(name_, false);
    EXPECT_FALSE(file.Exists("k"));
    EXPECT_FALSE(file.Find("k"));
    EXPECT_FALSE(file.Store("k", "v"));
  }
  const std::string failed = Repair_Lines();
  EXPECT_EQ(Count_Of(failed, "\n"), 1) << failed;
  EXPECT_THAT(failed, testing::ContainsRegex(
                          "ERROR - \\[DBMStorage\\] database .*thumbnails_ "
                          "20000.db cannot be opened \\(.*errno 27\\)\\): "
                          "served empty, storing nothing, until it can be "
                          "made\n"));
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!file.Store("k", "v") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(file.Get("k"), "v");
  file.Close();
  File_Type reopened;
  reopened.Open(name_, true);
  EXPECT_EQ(reopened.Get("k"), "v");
}

// Gives the calling process a mount namespace of its own, in which mounts
// stay. False where the system allows none.
bool Own_Mount_Namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The same on a real file system that fills up and is freed again: a small
// one mounted for the test, in a child process with a mount namespace of
// its own (skipped where the system allows none).
TEST_F(DBMRecoveryTest, SmallFileSystemFillsAndIsFreedAgain) {
  constexpr int kSkipped = 77;
  constexpr int kRecords = 6;
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!Own_Mount_Namespace() ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      ::_exit(kSkipped);
    }
    int failures = 0;
    auto check = [&](bool holds, const std::string& what) {
      if (!holds) {
        std::fprintf(stderr, "failed: %s\n", what.c_str());
        ++failures;
      }
    };
    const std::string names[] = {(small / "thumbnails_ 600000.db").string(),
                                 (small / "thumbnails_ 20000.db").string(),
                                 (small / "Directories_date.db").string()};
    std::vector<std::unique_ptr<File_Type>> files;
    for (const std::string& name : names) {
      files.push_back(std::make_unique<File_Type>());
      files.back()->Open(name, false);
      Fill(*files.back(), kRecords);
    }
    const std::string filler = (small / "filler").string();
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string chunk(4096, 'f');
      while (out.write(chunk.data(), chunk.size())) {
      }
    }
    const std::string big(200000, 'b');
    for (std::size_t k = 0; k < files.size(); ++k) {
      files[k]->Store("big", big);
      check(!files[k]->Find("big"), names[k] + " stored on a full disk");
      check(Kept(*files[k], kRecords) == kRecords, names[k] + " lost records");
    }
    fs::remove(filler);
    for (std::size_t k = 0; k < files.size(); ++k) {
      files[k]->Store("big", big);
      const auto found = files[k]->Find("big");
      check(found && found->View() == big, names[k] + " stores no more");
      check(files[k]->Losses() == 0, names[k] + " counts a loss");
      files[k]->Close();
      check(!fs::exists(names[k] + ".broken"), names[k] + " moved aside");
    }
    for (const std::string& name : names) {
      File_Type reopened;
      reopened.Open(name, true);
      check(Kept(reopened, kRecords) == kRecords, name + " lost records");
      check(reopened.Exists("big"), name + " lost the last record");
    }
    // A damaged file on a disk short of room is replaced with no copy kept,
    // and an older copy goes too.
    const std::string damaged = (small / "thumbnails_ 50000.db").string();
    std::ofstream(damaged + ".broken") << "an older copy";
    {
      File_Type file;
      file.Open(damaged, false);
      Fill(file, 4);
      Damage_And_Read(file, damaged, 4);
      check(file.Losses() == 1, "the replaced file is not counted as a loss");
      file.Store("new", "n");
      check(file.Exists("new"), "the new file stores nothing");
    }
    check(!fs::exists(damaged + ".broken"), "a copy kept on a short disk");
    const std::string lines = log_.Text();
    check(lines.find("no room for the update (No space left on device, "
                     "errno 28)") != std::string::npos,
          "no line tells the cause");
    check(lines.find("deleted and created anew, 4 keys lost") !=
              std::string::npos,
          "no line tells the replacement");
    ::_exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status))
      << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kSkipped) {
    GTEST_SKIP() << "no mount namespace for a small file system";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << log_.Text();
}

// A file a program left in the middle of an update (it ends past its last
// complete update, as after a crash) is finished when a writer opens it,
// with a note rather than an error line, and keeps what it held.
TEST_F(DBMRecoveryTest, UnfinishedUpdateIsFinishedWhenOpened) {
  Make(3);
  Append(name_, std::string(100, 'z'));
  File_Type file, other;
  file.Open(name_, false);
  other.Open(name_, false);
  const std::string lines = Repair_Lines();
  EXPECT_EQ(Count_Of(lines, "\n"), 1) << lines;
  EXPECT_THAT(lines, testing::ContainsRegex(
                         "INFO - \\[DBMStorage\\] database "
                         ".*thumbnails_ 20000.db needed recovery \\(Database "
                         "needs recovery\\): recovered, 3 keys kept, 0 keys "
                         "lost\n"));
  EXPECT_EQ(Kept(other, 3), 3);
  file.Store("after", "a");
  EXPECT_EQ(file.Losses(), 0u);
  EXPECT_EQ(other.Losses(), 0u);
  // Only the database is left: no copy, no work file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
  file.Close();
  other.Close();
  File_Type reopened;
  reopened.Open(name_, true);
  EXPECT_EQ(reopened.Get("after"), "a");
  EXPECT_EQ(Kept(reopened, 3), 3);
  EXPECT_EQ(Repair_Lines(), "");
}

// A file found damaged by an operation (here: the values stored last are
// cut off) is repaired at once by whichever operation met the damage, for
// every object on the file, with one error line.
TEST_F(DBMRecoveryTest, OperationThatMeetsDamageRepairsTheFile) {
  constexpr int kRecords = 12;
  const std::string cut = Key(kRecords - 1);
  struct Case {
    const char* operation;
    std::function<void(File_Type&)> run;
  } cases[] = {
      {"Exists", [&](File_Type& file) { EXPECT_FALSE(file.Exists(cut)); }},
      {"Get", [&](File_Type& file) { EXPECT_THROW(file.Get(cut), Not_Found); }},
      {"Find", [&](File_Type& file) { EXPECT_FALSE(file.Find(cut)); }},
      {"Store", [&](File_Type& file) { file.Store(cut, "new"); }},
      {"Delete", [&](File_Type& file) { EXPECT_FALSE(file.Delete(cut)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    fs::remove(name_);
    Make(kRecords);
    fs::resize_file(name_, fs::file_size(name_) - 7000);
    File_Type file, other;
    file.Open(name_, false);
    other.Open(name_, false);
    Repair_Lines();
    c.run(other);
    const std::string lines = Repair_Lines();
    EXPECT_EQ(Count_Of(lines, "\n"), 1) << lines;
    EXPECT_THAT(lines, testing::ContainsRegex(
                           "ERROR - \\[DBMStorage\\] .*thumbnails_ 20000.db.* "
                           "recovered, [0-9]+ keys kept, [1-9] keys lost\n"));
    EXPECT_EQ(file.Losses(), 1u);
    EXPECT_EQ(other.Losses(), 1u);
    const int kept = Kept(file, kRecords);
    EXPECT_LT(kept, kRecords);
    EXPECT_GT(kept, 0);
    file.Store("after", "a");
    file.Close();
    other.Close();
    File_Type reopened;
    reopened.Open(name_, true);
    EXPECT_EQ(reopened.Get("after"), "a");
    EXPECT_EQ(Kept(reopened, kRecords), kept);
    EXPECT_EQ(Repair_Lines(), "");
  }
}

// Records whose bytes are gone (here: the end of the file is cut off) are
// reported as lost, as many as are really missing afterwards, and counted
// as a loss for every object on the file.
TEST_F(DBMRecoveryTest, RecoveryReportsTheKeysItReallyLost) {
  constexpr int kRecords = 12;
  Make(kRecords);
  fs::resize_file(name_, fs::file_size(name_) - 7000);
  File_Type file, other;
  file.Open(name_, false);
  other.Open(name_, false);
  Repair_Lines();
  const int kept = Kept(file, kRecords);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kRecords);
  EXPECT_THAT(
      Repair_Lines(),
      testing::HasSubstr("recovered, " + std::to_string(kept) + " keys kept, " +
                         std::to_string(kRecords - kept) + " keys lost\n"));
  EXPECT_EQ(Kept(other, kRecords), kept);
  EXPECT_EQ(file.Losses(), 1u);
  EXPECT_EQ(other.Losses(), 1u);
  EXPECT_FALSE(fs::exists(name_ + ".broken"));
}

// A file that can no longer be opened is replaced by an empty one; while
// the disk has room, its last damaged version is kept beside it, and only
// that one.
TEST_F(DBMRecoveryTest, DamagedFileIsReplacedKeepingOneCopyAtMost) {
  const auto space = fs::space(dir_);
  if (space.available < (256u << 20)) GTEST_SKIP() << "too little room";
  constexpr int kRecords = 4;
  File_Type file;
  // The records filled, and the one stored after a former replacement.
  for (const int held : {4, 5}) {
    SCOPED_TRACE(held);
    file.Open(name_, false);
    Fill(file, kRecords);
    const auto damaged_size = fs::file_size(name_) - 7000;
    Damage_And_Read(file, name_, kRecords);
    EXPECT_THAT(Repair_Lines(),
                testing::ContainsRegex(
                    "cannot be opened \\(Bad magic number\\): moved to "
                    ".*thumbnails_ 20000.db.broken and created anew, " +
                    std::to_string(held) + " keys lost\n"));
    EXPECT_EQ(file.Losses(), held == 4 ? 1u : 2u);
    EXPECT_EQ(Kept(file, kRecords), 0);
    file.Store("new", "n");
    EXPECT_EQ(file.Get("new"), "n");
    EXPECT_EQ(fs::file_size(name_ + ".broken"), damaged_size);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2);
    file.Close();
  }
}

// A repair that cannot succeed yet (here: the rewritten file may not grow)
// is tried again at most once a second, with one line per attempt, however
// often the file is asked meanwhile, and succeeds once there is room.
TEST_F(DBMRecoveryTest, FailingRepairIsRetriedAtMostOnceASecond) {
  constexpr int kRecords = 20;
  Make(kRecords);
  Append(name_, std::string(100, 'z'));
  File_Type file;
  Repair_Lines();
  const auto first_attempt = std::chrono::steady_clock::now();
  {
    File_Size_Limit full(fs::file_size(name_) / 2);
    file.Open(name_, false);
    for (int k = 0; k < 200; ++k) EXPECT_FALSE(file.Exists(Key(0)));
    file.Store("new", "n");
  }
  const std::string failed = Repair_Lines();
  EXPECT_EQ(Count_Of(failed, "\n"), 1) << failed;
  EXPECT_THAT(failed,
              testing::ContainsRegex(
                  "needed recovery \\(Database needs recovery\\): cannot be "
                  "recovered for lack of space: .*errno 27.*; next attempt in "
                  "1 s\n"));
  const auto give_up = first_attempt + std::chrono::seconds(10);
  while (!file.Exists(Key(0)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - first_attempt,
            std::chrono::seconds(1));
  const std::string recovered = Repair_Lines();
  EXPECT_EQ(Count_Of(recovered, "\n"), 1) << recovered;
  EXPECT_THAT(recovered,
              testing::ContainsRegex("ERROR - .*needed recovery \\(Database "
                                     "needs recovery\\): recovered, 20 keys "
                                     "kept, 0 keys lost\n"));
  EXPECT_EQ(Kept(file, kRecords), kRecords);
  EXPECT_EQ(file.Losses(), 0u);
  // No work file of the failed attempt is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

}  // namespace
