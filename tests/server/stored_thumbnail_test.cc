// Stored thumbnails on a running server: bytes written into a thumbnail
// database behind its back, and pictures replaced by others of the same
// date.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "catalog/file_catalog.h"
#include "catalog/thumbnail.h"
#include "server/config.h"
#include "server/res.h"
#include "server/server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tests/server/catalog_site.h"
#include "web/server.h"

namespace {

namespace fs = std::filesystem;
using catalog_site::Read_File;
using catalog_site::Write_File;
using catalog_site::Write_Jpeg;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr int kScales[] = {600000, 200000, 50000, 20000, 10000};

// The error lines of a log text.
std::vector<std::string> Error_Lines(const std::string& text) {
  std::vector<std::string> errors;
  for (const std::string& line : test_support::Untimed_Lines(text)) {
    if (line.starts_with("ERROR")) errors.push_back(line);
  }
  return errors;
}

// A picture's bytes: a gradient of width x height, as a file would hold it.
std::string Jpeg_Bytes(const fs::path& scratch, long width, long height) {
  Write_Jpeg(scratch, width, height);
  std::string bytes = Read_File(scratch);
  fs::remove(scratch);
  return bytes;
}

// The front end over a picture tree of its own with the default scales
// (prefetch off), behind a web server on 127.0.0.1, any free port. One
// thread only.
class StoredThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Pictures());
    fs::create_directories(Thumbnails());
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    vek::log::Debug_Log = false;
    res::Init();
    vek::config::Server_Config_Info config;
    config.RootPoint = dir_.Path().string();
    config.Thumbnail_Prefetch_Cache_Use = false;
    config.Thumbnail_Directory = Thumbnails().string();
    config.Catalogs = std::make_shared<vek::compositecatalog::CatEntry_Array>();
    config.Catalogs->push_back(
        {vek::filecatalog::Init(nullptr, Pictures().string()), "/"});
    vek::server::Init(config.Catalogs, config);
    server_ = std::make_unique<web::Server>();
    web::Server_Config web_config;
    web_config.name = "Stored_Thumbnails";
    web_config.host = "127.0.0.1";
    web_config.port = 0;
    web_config.max_connections = 2;
    server_->Start(web_config, [](const web::Request& request) {
      return vek::server::ProcessRequest(request, "");
    });
  }
  void Stop() {
    if (!server_) return;
    server_->Shutdown();
    server_.reset();
    vek::server::Close();
  }

  // The body of a 200 answer to path.
  std::string Get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(60, 0);
    const auto answer = client.Get(path);
    if (!answer) {
      ADD_FAILURE() << "no answer to " << path;
      return "";
    }
    EXPECT_EQ(answer->status, 200) << path;
    return answer->body;
  }

  // A picture file holding bytes, dated an hour back (a picture written
  // lately may still be being written, and its thumbnail is not stored).
  fs::path Put_Picture(const std::string& name, const std::string& bytes) {
    const fs::path file = Pictures() / name;
    Write_File(file, bytes);
    fs::last_write_time(file, An_Hour_Back());
    return file;
  }
  fs::file_time_type An_Hour_Back() const { return an_hour_back_; }

  fs::path Pictures() const { return dir_.Path() / "pictures"; }
  fs::path Thumbnails() const { return dir_.Path() / "thumbnails"; }
  fs::path Scratch() const { return dir_.Path() / "scratch.jpg"; }

 private:
  test_support::Temp_Dir dir_;
  std::unique_ptr<web::Server> server_;
  const fs::file_time_type an_hour_back_ =
      fs::file_time_type::clock::now() - std::chrono::hours(1);
};

// A stray write (64 bytes in the middle of a stored thumbnail or just
// after its start, a few in its stored date) is caught on the next request:
// the answer is still the right thumbnail, byte for byte, built again, and
// one error line names the database and the key.
TEST_F(StoredThumbnailTest, BytesWrittenIntoAStoredThumbnailAreNeverServed) {
  struct Case {
    const char* where;
    // Where the damage starts, from where the thumbnail's JPEG bytes start
    // in the file and how many there are.
    std::function<std::size_t(std::size_t, std::size_t)> at;
    std::size_t bytes;
  } cases[] = {
      {"in the middle",
       [](std::size_t jpeg, std::size_t size) { return jpeg + size / 2 - 32; },
       64},
      {"just after the start",
       [](std::size_t jpeg, std::size_t) { return jpeg + 2; }, 64},
      {"in the stored date",
       [](std::size_t jpeg, std::size_t) {
         return jpeg - vek::catalog::kTimestampBytes + 4;
       },
       8},
  };
  const fs::path database =
      vek::thumbnail::Thumbnail_File_Name(Thumbnails().string(), 20000);
  std::mt19937 random(30);
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string name = "picture_" + std::to_string(++count) + ".jpg";
    // Each its own picture, so that each thumbnail is in the file once.
    Put_Picture(name, Jpeg_Bytes(Scratch(), 640 - 40 * count, 480));
    const std::string url = "/" + name + "?size=20000";
    const std::string thumbnail = Get(url);
    ASSERT_GT(thumbnail.size(), 200u);

    // Behind the server's back: the file is read and written, not mapped
    // by it, so the next read sees the change.
    const std::string contents = Read_File(database);
    const std::size_t jpeg = contents.find(thumbnail);
    ASSERT_NE(jpeg, std::string::npos);
    ASSERT_EQ(contents.find(thumbnail, jpeg + 1), std::string::npos);
    const std::size_t at = c.at(jpeg, thumbnail.size());
    std::string damage = contents.substr(at, c.bytes);
    for (char& byte : damage) {
      byte = static_cast<char>(byte ^ (1 + random() % 255));
    }
    {
      std::fstream file(database,
                        std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(at));
      file.write(damage.data(), static_cast<std::streamsize>(damage.size()));
    }

    test_support::Log_Capture log;
    EXPECT_EQ(Get(url), thumbnail);
    EXPECT_THAT(
        Error_Lines(log.Text()),
        ElementsAre(HasSubstr("damaged thumbnail record deleted, database " +
                              database.string() + ", key /" + name + " (")));
    EXPECT_EQ(Get(url), thumbnail);
    EXPECT_EQ(Error_Lines(log.Text()).size(), 1u);
  }
}

// A picture replaced by another one of the same size and the very same
// date (as cp -p, touch -r or rsync -t leave it) gets the new picture's
// thumbnails at every scale, also after a restart: its change time moved.
TEST_F(StoredThumbnailTest,
       APictureReplacedWithTheSameDateAndSizeIsBuiltAgain) {
  std::string before = Jpeg_Bytes(Scratch(), 640, 480);
  std::string after = Jpeg_Bytes(Scratch(), 480, 640);
  // Bytes after the end marker are never read.
  const std::size_t size = std::max(before.size(), after.size());
  before.resize(size, '\0');
  after.resize(size, '\0');
  struct Case {
    const char* how;
    std::function<void(const fs::path&)> replace;
  } cases[] = {
      {"cp -p: written in place, the date set back",
       [&](const fs::path& file) {
         const auto date = fs::last_write_time(file);
         Write_File(file, after);
         fs::last_write_time(file, date);
       }},
      {"touch -r: written, then dated as a reference file",
       [&](const fs::path& file) {
         Write_File(file, after);
         const fs::path reference = Scratch();
         Write_File(reference, "");
         fs::last_write_time(reference, An_Hour_Back());
         fs::last_write_time(file, fs::last_write_time(reference));
         fs::remove(reference);
       }},
      {"rsync -t: a dated new file renamed over it",
       [&](const fs::path& file) {
         const fs::path fresh = file.string() + ".part";
         Write_File(fresh, after);
         fs::last_write_time(fresh, An_Hour_Back());
         fs::rename(fresh, file);
       }},
  };
  Put_Picture("after.jpg", after);
  std::vector<std::string> expected;
  for (const int scale : kScales) {
    expected.push_back(Get("/after.jpg?size=" + std::to_string(scale)));
  }
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string name = "shot_" + std::to_string(++count) + ".jpg";
    const fs::path file = Put_Picture(name, before);
    for (std::size_t k = 0; k < std::size(kScales); ++k) {
      EXPECT_NE(Get("/" + name + "?size=" + std::to_string(kScales[k])),
                expected[k]);
    }
    const auto date = fs::last_write_time(file);
    c.replace(file);
    ASSERT_EQ(fs::last_write_time(file), date);
    ASSERT_EQ(fs::file_size(file), size);
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after a restart" : "running");
      if (restarted) {
        Stop();
        Start();
      }
      for (std::size_t k = 0; k < std::size(kScales); ++k) {
        EXPECT_EQ(Get("/" + name + "?size=" + std::to_string(kScales[k])),
                  expected[k])
            << kScales[k];
      }
    }
  }
}

}  // namespace
