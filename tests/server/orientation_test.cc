// Pictures stored turned, with an EXIF orientation, as the site shows and
// mails them: every reduced copy upright, the full-size file unchanged.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image_io.h"
#include "selection_test_support.h"
#include "server/selection_mail.h"
#include "support/mail_share_check.h"
#include "support/smtp_server.h"
#include "tests/jpeg/exif_fixtures.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

using Color = images::color::Unbounded_Image;
using ::testing::HasSubstr;

// Multiples of 16, so that the codec's blocks fall alike in every turn.
constexpr long kWidth = 320;
constexpr long kHeight = 192;
// The codec's rounding, twice: a picture stored turned is coded in other
// blocks than the upright one, and so is its thumbnail; an enlarged one
// spreads a block's difference. A turned or mirrored copy of the lopsided
// picture differs by tens on average.
constexpr int kMax_Difference = 32;
constexpr double kMax_Mean_Difference = 1.5;
constexpr std::chrono::seconds kWait{20};

std::string Name(int orientation) {
  // Appended piece by piece: g++ 12 at -O3 takes "o" + std::string for an
  // overlapping copy (-Wrestrict).
  if (orientation == 0) return "upright.jpg";
  std::string name = "o";
  name += std::to_string(orientation);
  name += ".jpg";
  return name;
}

Color Decode(const std::string& jpeg) {
  front_end_test::Temp_Dir directory;
  const std::string path = (directory.Path() / "t.jpg").string();
  testing_jpeg::Write_File(path, jpeg);
  Color image;
  image_io::Read_Jpeg_Image(path, image, 1);
  return image;
}

void Expect_Same_Picture(const std::string& jpeg, const Color& upright) {
  const Color shown = Decode(jpeg);
  ASSERT_EQ(shown.Columns(), upright.Columns());
  ASSERT_EQ(shown.Rows(), upright.Rows());
  int largest = 0;
  long total = 0;
  for (long row = 1; row <= upright.Rows(); ++row) {
    for (long column = 1; column <= upright.Columns(); ++column) {
      const images::Color_Pixel_Type a = shown.Get_Pixel(column, row);
      const images::Color_Pixel_Type b = upright.Get_Pixel(column, row);
      for (int difference : {a.R - b.R, a.V - b.V, a.B - b.B}) {
        largest = std::max(largest, std::abs(difference));
        total += std::abs(difference);
      }
    }
  }
  EXPECT_LE(largest, kMax_Difference);
  EXPECT_LE(
      static_cast<double>(total) / (3.0 * upright.Columns() * upright.Rows()),
      kMax_Mean_Difference);
}

// Mail tests of every process take turns on port 25.
using Port_25_Turn = test_support::Port_25_Lock;

// The site with /o/upright.jpg (no EXIF data) and /o/o1.jpg .. /o/o8.jpg,
// the same picture stored as each orientation stores it, with the tag; the
// cached scale is 20000.
class OrientationSiteTest : public selection_test::SelectionFixture {
 protected:
  void SetUp() override {
    SelectionFixture::SetUp();
    std::filesystem::create_directories(Pictures() / "o");
    for (int orientation = 0; orientation <= 8; ++orientation) {
      const std::filesystem::path path = Pictures() / "o" / Name(orientation);
      testing_exif::Write_Oriented_Jpeg(
          path.string(), kWidth, kHeight, orientation,
          [](long column, long line, int k) {
            return testing_exif::Lopsided(column, line, k, kWidth, kHeight);
          });
      // Pictures written just now are not stored in the cache.
      std::filesystem::last_write_time(
          path, std::filesystem::file_time_type::clock::now() -
                    std::chrono::hours(1));
    }
  }

  std::string Get(const std::string& target) {
    httplib::Result result = Client().Get(target);
    EXPECT_TRUE(result);
    if (!result) return {};
    EXPECT_EQ(result->status, 200) << target;
    return result->body;
  }
};

TEST_F(OrientationSiteTest, PagesShowEveryPictureUpright) {
  Start_Web();
  // The budgets of the directory page (cached), the picture page and the
  // selection page.
  for (const std::string size : {"20000", "10000", "600000", "small"}) {
    const Color upright = Decode(Get("/o/" + Name(0) + "?size=" + size));
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(testing::Message()
                   << "size " << size << " orientation " << orientation);
      Expect_Same_Picture(Get("/o/" + Name(orientation) + "?size=" + size),
                          upright);
      if (size == "20000") {
        // Asked again: from the cache.
        Expect_Same_Picture(Get("/o/" + Name(orientation) + "?size=" + size),
                            upright);
      }
    }
  }
  EXPECT_THAT(Get("/o/" + Name(6) + "?template=image.tpl"),
              HasSubstr(Name(6) + "?size=600000"));
}

TEST_F(OrientationSiteTest, FullSizePicturesAreSentUnchanged) {
  Start_Web();
  for (int orientation : {1, 6, 8}) {
    SCOPED_TRACE(orientation);
    EXPECT_EQ(Get("/o/" + Name(orientation)),
              selection_test::Read_File(Pictures() / "o" / Name(orientation)));
  }
}

TEST_F(OrientationSiteTest, MailedCopiesAreUpright) {
  vek::config::Server_Config_Info config = Make_Config();
  config.Email_Smtp_Server = "127.0.0.1";
  config.Email_Sender_Name = "Pelmor";
  config.Email_Sender_Address = "pelmor@example.org";
  config.Email_Message = "turned pictures";
  Start(config);
  vek::server::selectionhandler::Mail_Limits().Reset(
      [] { return std::chrono::steady_clock::time_point{}; });
  std::vector<std::string> urls;
  for (int orientation = 0; orientation <= 8; ++orientation) {
    urls.push_back("/o/" + Name(orientation));
  }
  session_.Sel.Set_Selection("turned", selection_test::Sel(urls));

  Port_25_Turn turn;
  front_end_test::Temp_Dir mail_dir;
  test_support::Smtp_Process mail(mail_dir.Path() / "messages", 25, kWait);
  if (!mail.Ready()) {
    if (mail.Reason().rfind("busy", 0) != 0) {
      ADD_FAILURE() << "the mail server did not start: " << mail.Reason();
    }
    GTEST_SKIP() << "port 25 of 127.0.0.1 is not available: " << mail.Reason();
  }
  // The e-mail form's reduced size, and one more.
  int message = 0;
  for (const std::string size : {"600000", "20000"}) {
    SCOPED_TRACE(size);
    const selection_test::Outcome out = Call("/o/", {{"cmd", "send"},
                                                     {"name", "turned"},
                                                     {"to", "one@example.org"},
                                                     {"size", size}});
    EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
    ++message;
    const auto attachment = [&](int k) {
      return selection_test::Read_File(
          mail_dir.Path() / "messages" /
          ("msg" + std::to_string(message) + ".att" + std::to_string(k)));
    };
    const Color upright = Decode(attachment(1));
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(orientation);
      Expect_Same_Picture(attachment(orientation + 1), upright);
    }
  }
}

}  // namespace
