// Thumbnails of pictures stored turned, with an EXIF orientation: each shows
// the picture upright, at the upright picture's size, built and cached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/dbm_storage.h"
#include "catalog/file_catalog.h"
#include "catalog/thumbnail.h"
#include "catalog/thumbnail_geometry.h"
#include "imaging/image_io.h"
#include "imaging/utils.h"
#include "jpeg/tarsel.h"
#include "support/temp_dir.h"
#include "tests/jpeg/exif_fixtures.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

using Color = images::color::Unbounded_Image;
using test_support::Temp_Dir;

// Multiples of 16, so that the codec's blocks fall alike in every turn.
constexpr long kWidth = 640;
constexpr long kHeight = 384;
// Budgets that decode at 1/1 (enlarged), 1/2, 1/4 and 1/8.
constexpr int kBudgets[] = {600000, 20000, 2000, 1000};
// The codec's rounding: a picture stored turned is coded in other blocks
// than the upright one, so their pixels differ a little, never by much.
constexpr int kMax_Difference = 12;
constexpr double kMax_Mean_Difference = 1.0;

std::uint8_t Lopsided(long column, long line, int k) {
  return testing_exif::Lopsided(column, line, k, kWidth, kHeight);
}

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
  Temp_Dir directory;
  const std::string path = (directory.Path() / "t.jpg").string();
  testing_jpeg::Write_File(path, jpeg);
  Color image;
  image_io::Read_Jpeg_Image(path, image, 1);
  return image;
}

// Fails unless shown has the size of upright and its pixels differ from
// upright's by the codec's rounding alone.
void Expect_Same_Picture(const Color& shown, const Color& upright) {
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
  const double mean =
      static_cast<double>(total) / (3.0 * upright.Columns() * upright.Rows());
  EXPECT_LE(largest, kMax_Difference);
  EXPECT_LE(mean, kMax_Mean_Difference);
}

// The pictures upright.jpg (no EXIF data) and o1.jpg .. o8.jpg (the same
// picture stored as each orientation stores it, with the tag) in a
// directory-tree catalogue.
class OrientationTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Root());
    for (int orientation = 0; orientation <= 8; ++orientation) {
      const std::filesystem::path path = Root() / Name(orientation);
      testing_exif::Write_Oriented_Jpeg(path.string(), kWidth, kHeight,
                                        orientation, Lopsided);
      // Pictures written just now are not stored in the cache.
      std::filesystem::last_write_time(
          path, std::filesystem::file_time_type::clock::now() -
                    std::chrono::hours(1));
    }
    catalog_ = vek::filecatalog::Init(nullptr, Root().string());
    directory_ = catalog_->Get_Directory("/");
  }

  std::filesystem::path Root() const { return dir_.Path() / "pictures"; }
  vek::catalog::Image_Wide_Access Image(int orientation) {
    return directory_->Get_Image(Name(orientation));
  }

  Temp_Dir dir_;
  vek::filecatalog::Catalog_Access catalog_;
  vek::catalog::Directory_Wide_Access directory_;
};

TEST_F(OrientationTest, EveryOrientationGivesTheUprightThumbnail) {
  for (int budget : kBudgets) {
    const Color upright = Image(0)->Create_Thumbnail(budget);
    // The upright picture's geometry, whichever way it is stored.
    const vek::filecatalog::ThumbnailGeometry geometry =
        vek::filecatalog::ComputeThumbnailGeometry(kWidth, kHeight, budget);
    EXPECT_EQ(upright.Columns(), geometry.width);
    EXPECT_EQ(upright.Rows(), geometry.height);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(testing::Message()
                   << "budget " << budget << " orientation " << orientation);
      const Color shown = Image(orientation)->Create_Thumbnail(budget);
      Expect_Same_Picture(shown, upright);
    }
  }
}

TEST_F(OrientationTest, ThumbnailsOfOneDecodeAreTurnedToo) {
  for (int orientation : {3, 6, 7}) {
    SCOPED_TRACE(orientation);
    const std::vector<std::optional<Color>> thumbnails =
        Image(orientation)->Create_Thumbnails(std::vector<int>{2000, 2500});
    ASSERT_EQ(thumbnails.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_TRUE(thumbnails[k].has_value());
      const int budget = k == 0 ? 2000 : 2500;
      Expect_Same_Picture(*thumbnails[k], Image(0)->Create_Thumbnail(budget));
    }
  }
}

// No tag, the tag 1 and a damaged tag give the thumbnail of the pixels as
// stored, byte for byte, as pictures without orientation always had it.
TEST_F(OrientationTest, UprightOrUntaggedPicturesKeepTheirThumbnailBytes) {
  testing_jpeg::Write_File(
      (Root() / "damaged.jpg").string(),
      testing_jpeg::Read_File((Root() / Name(0)).string()));
  std::string cut = testing_exif::Orientation_Payload(6);
  cut.resize(cut.size() - 8);
  testing_exif::Insert_Segments((Root() / "damaged.jpg").string(),
                                testing_exif::App1(cut));
  for (int budget : kBudgets) {
    SCOPED_TRACE(budget);
    // The thumbnail made step by step: header size, scaled decode, resize.
    const vek::filecatalog::ThumbnailGeometry geometry =
        vek::filecatalog::ComputeThumbnailGeometry(kWidth, kHeight, budget);
    Color decoded;
    image_io::Read_Jpeg_Image((Root() / Name(0)).string(), decoded,
                              geometry.scale);
    const Color expected =
        utils::Resize_Bilinear(decoded, geometry.width, geometry.height);
    const std::string expected_bytes =
        vek::thumbnail::Construct_Thumbnail(Image(0).get(), budget);
    for (const std::string& name :
         {Name(0), Name(1), std::string("damaged.jpg")}) {
      SCOPED_TRACE(name);
      const vek::catalog::Image_Wide_Access image = directory_->Get_Image(name);
      const Color thumbnail = image->Create_Thumbnail(budget);
      ASSERT_EQ(thumbnail.Columns(), expected.Columns());
      ASSERT_EQ(thumbnail.Rows(), expected.Rows());
      for (long row = 1; row <= expected.Rows(); ++row) {
        const auto got = thumbnail.Row_Bytes(row);
        const auto want = expected.Row_Bytes(row);
        ASSERT_TRUE(
            std::equal(got.begin(), got.end(), want.begin(), want.end()))
            << "row " << row;
      }
      EXPECT_EQ(vek::thumbnail::Construct_Thumbnail(image.get(), budget),
                expected_bytes);
    }
  }
}

TEST_F(OrientationTest, TheCacheStoresAndServesTheUprightThumbnail) {
  const int scale = 20000;
  vek::thumbnail::Cache cache;
  cache.Init(dir_.Path().string(), {scale}, nullptr, false);
  const Color upright = Decode(cache.Get_Thumbnail("/", Image(0).get(), scale));
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::string served =
        cache.Get_Thumbnail("/", Image(orientation).get(), scale);
    Expect_Same_Picture(Decode(served), upright);
    // The record keeps the picture's date, then those very bytes.
    vek::dbmstorage::File_Type file;
    file.Open(vek::thumbnail::Thumbnail_File_Name(dir_.Path().string(), scale),
              true);
    std::string key = "/";
    key += Name(orientation);
    ASSERT_TRUE(file.Exists(key));
    const std::string record = file.Get(key);
    ASSERT_GT(record.size(), 24u);
    EXPECT_EQ(record.substr(24), served);
    // Served again from the record.
    EXPECT_EQ(cache.Get_Thumbnail("/", Image(orientation).get(), scale),
              served);
  }
}

}  // namespace
