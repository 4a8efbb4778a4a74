// The decoder's memory ceiling: a tiny progressive file that declares a
// huge picture must fail at once instead of making the codec reserve and
// fill gigabytes (found by fuzzing the thumbnail road), while ordinary
// progressive pictures still decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg/tarsel.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

using testing_jpeg::Temp_Dir;

// A progressive three-component file without subsampling, the kind whose
// whole-picture buffer is largest (6 bytes a pixel).
void Write_Progressive_Jpeg(const std::string& path, int width, int height) {
  testing_jpeg::Write_Libjpeg_File(path, width, height, 3, JCS_RGB,
                                   {.progressive = true},
                                   testing_jpeg::Gradient);
}

TEST(DecoderMemoryTest, TinyFileDeclaringAHugeProgressivePictureFails) {
  Temp_Dir directory;
  const std::string small = directory.File("small.jpg");
  Write_Progressive_Jpeg(small, 16, 16);
  std::string bytes = testing_jpeg::Read_File(small);
  const std::size_t sof = bytes.find("\xFF\xC2");
  ASSERT_NE(sof, std::string::npos);
  // 15000 x 15000 pixels: 1.35 GB of coefficients in a file of ~1 KB.
  for (std::size_t at : {sof + 5, sof + 7}) {
    bytes[at] = static_cast<char>(15000 >> 8);
    bytes[at + 1] = static_cast<char>(15000 & 0xFF);
  }
  const std::string huge = directory.File("huge.jpg");
  testing_jpeg::Write_File(huge, bytes);
  for (int scale : {1, 8}) {
    SCOPED_TRACE(scale);
    testing::internal::CaptureStdout();
    try {
      tarsel::Open_Jpeg(huge, scale);
      ADD_FAILURE() << "the huge picture opened";
    } catch (const tarsel::Jpeg_Exception& e) {
      EXPECT_EQ(e.Message(), "tarsel:195");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(DecoderMemoryTest, OrdinaryProgressivePicturesStillDecode) {
  Temp_Dir directory;
  const std::string path = directory.File("progressive.jpg");
  Write_Progressive_Jpeg(path, 1200, 900);
  for (int scale : {1, 8}) {
    SCOPED_TRACE(scale);
    tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, scale);
    tarsel::Dimension width = 0;
    tarsel::Dimension height = 0;
    tarsel::Jpeg_Type kind{};
    tarsel::Get_Image_Info(decoder, width, height, kind);
    // The codec rounds a reduced size up.
    EXPECT_EQ(width, (1200 + scale - 1) / scale);
    EXPECT_EQ(height, (900 + scale - 1) / scale);
    EXPECT_EQ(kind, tarsel::Jpeg_Type::RVB);
    for (tarsel::Dimension row = 0; row < height; ++row)
      tarsel::Read_Next_Line(decoder);
    tarsel::Close_Jpeg(decoder);
  }
}

}  // namespace
