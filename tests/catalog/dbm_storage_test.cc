#include "catalog/dbm_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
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
      "ERROR - \\[DBMStorage\\] gdbm_(store|sync) failed: .*key "
      "/big.jpg\n(.|\n)*returned normally");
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

std::string Value(char fill) { return std::string(3000, fill); }

class DBMRecoveryTest : public DBMStorageTest {
 protected:
  // Stores n values, then a write that cannot grow the file: GDBM then
  // refuses every operation until the file is recovered.
  void Break_With_A_Failed_Write(File_Type& file, int writes) {
    for (int k = 0; k < writes; ++k) {
      file.Store("kept" + std::to_string(k), Value(static_cast<char>('a' + k)));
    }
    File_Size_Limit full(fs::file_size(name_));
    file.Store("big", std::string(1 << 20, 'x'));
  }

  void SetUp() override {
    DBMStorageTest::SetUp();
    name_ = Path("thumbnails_ 20000.db");
  }

  std::string name_;
  Log_Capture log_;
};

// The first operation after a failed write recovers the file, keeps what
// was stored, writes one error line, and every object on the file goes on.
TEST_F(DBMRecoveryTest, NextOperationRecoversTheFile) {
  struct Case {
    const char* operation;
    std::function<void(File_Type&)> run;
  } cases[] = {
      {"Exists", [](File_Type& file) { EXPECT_TRUE(file.Exists("kept0")); }},
      {"Get",
       [](File_Type& file) { EXPECT_EQ(file.Get("kept1"), Value('b')); }},
      {"Find",
       [](File_Type& file) {
         const auto found = file.Find("kept1");
         ASSERT_TRUE(found);
         EXPECT_EQ(found->View(), Value('b'));
       }},
      {"Store", [](File_Type& file) { file.Store("new", "n"); }},
      {"Delete", [](File_Type& file) { EXPECT_TRUE(file.Delete("kept0")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    fs::remove(name_);
    File_Type file, other;
    file.Open(name_, false);
    other.Open(name_, false);
    Break_With_A_Failed_Write(file, 2);
    EXPECT_THAT(log_.Take(), testing::HasSubstr("failed: File write error"));
    c.run(other);
    EXPECT_THAT(log_.Take(),
                testing::ContainsRegex(
                    "ERROR - \\[DBMStorage\\] database .*thumbnails_ 20000.db "
                    "needed recovery \\(.*\\): recovered, [0-9]+ keys kept"));
    EXPECT_EQ(file.Get("kept1"), Value('b'));
    file.Store("after", "a");
    EXPECT_FALSE(fs::exists(name_ + ".broken"));
    // A new object shares the recovered file, which is complete on disk.
    File_Type again;
    again.Open(name_, false);
    EXPECT_EQ(again.Get("after"), "a");
    file.Close();
    other.Close();
    again.Close();
    File_Type reopened;
    reopened.Open(name_, true);
    EXPECT_EQ(reopened.Get("after"), "a");
    EXPECT_EQ(reopened.Get("kept1"), Value('b'));
  }
}

// When GDBM cannot recover the file (here: too little room for the
// recovered copy), it is moved aside and an empty one takes its place.
TEST_F(DBMRecoveryTest, UnrecoverableFileIsMovedAsideAndCreatedAnew) {
  const std::string empty = Path("empty.db");
  {
    File_Type probe;
    probe.Open(empty, false);
  }
  const auto empty_size = fs::file_size(empty);
  File_Type file, other;
  file.Open(name_, false);
  other.Open(name_, false);
  Break_With_A_Failed_Write(file, 8);
  const auto broken_size = fs::file_size(name_);
  ASSERT_GT(broken_size, empty_size);
  log_.Take();
  {
    File_Size_Limit room_for_an_empty_file(empty_size);
    EXPECT_FALSE(file.Exists("kept0"));
  }
  EXPECT_THAT(log_.Take(),
              testing::ContainsRegex(
                  "ERROR - \\[DBMStorage\\] database .*thumbnails_ 20000.db is "
                  "damaged \\(.*recovery failed.*\\): moved to .*"
                  "thumbnails_ 20000.db.broken and created anew"));
  EXPECT_EQ(fs::file_size(name_ + ".broken"), broken_size);
  // Every object on the file learns that its records are gone, and the
  // count stays when the object closes.
  EXPECT_EQ(file.Losses(), 1u);
  EXPECT_EQ(other.Losses(), 1u);
  other.Close();
  EXPECT_EQ(other.Losses(), 1u);
  other.Open(name_, false);
  EXPECT_EQ(other.Losses(), 1u);
  // Only the database, the file moved aside and the probe remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 3);
  file.Store("new", "n");
  EXPECT_EQ(file.Get("new"), "n");
  File_Type again;
  again.Open(name_, false);
  EXPECT_EQ(again.Get("new"), "n");
}

}  // namespace
