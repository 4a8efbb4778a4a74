// The header-only read, the ceiling on one decode and the codec's own
// reasons carried by the binding's exceptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "jpeg/tarsel.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

using tarsel::Dimension;
using tarsel::Jpeg_Type;
using testing::HasSubstr;
using testing_jpeg::Temp_Dir;

// Sets the declared size in the frame header (SOF marker) of a JPEG.
std::string With_Declared_Size(std::string bytes, const std::string& marker,
                               int width, int height) {
  // An empty result means the marker was not found, and the caller treats that as a setup failure.
  const std::size_t sof = bytes.find(marker);
  if (sof == std::string::npos) return {};
  // After the two marker bytes come a two-byte length and one precision byte, so height sits at
  // offsets 5 and 6 and width at 7 and 8, high byte first.
  bytes[sof + 5] = static_cast<char>(height >> 8);
  bytes[sof + 6] = static_cast<char>(height & 0xFF);
  bytes[sof + 7] = static_cast<char>(width >> 8);
  bytes[sof + 8] = static_cast<char>(width & 0xFF);
  return bytes;
}

// The header-only read must agree with an opened decoder at scale 1, and both must give the size
// written. This holds for baseline and progressive, colour and grey, including pictures one pixel
// wide or tall.
TEST(JpegHeaderTest, GivesTheSizesAndKindOfADecoderAtFullSize) {
  Temp_Dir directory;
  struct Case {
    const char* name;
    int width, height;
    bool progressive;
    int components;
  } cases[] = {{"baseline.jpg", 333, 217, false, 3},
               {"progressive.jpg", 640, 481, true, 3},
               {"grey.jpg", 17, 1, false, 1},
               {"grey_progressive.jpg", 1, 29, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory.File(c.name);
    testing_jpeg::Write_Libjpeg_File(
        path, c.width, c.height, c.components,
        c.components == 3 ? JCS_RGB : JCS_GRAYSCALE,
        {.progressive = c.progressive}, testing_jpeg::Gradient);
    Dimension width = 0;
    Dimension height = 0;
    Jpeg_Type kind{};
    tarsel::Read_Jpeg_Header(path, width, height, kind);

    tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 1);
    Dimension decoded_width = 0;
    Dimension decoded_height = 0;
    Jpeg_Type decoded_kind{};
    tarsel::Get_Image_Info(decoder, decoded_width, decoded_height,
                           decoded_kind);
    tarsel::Close_Jpeg(decoder);
    EXPECT_EQ(width, decoded_width);
    EXPECT_EQ(height, decoded_height);
    EXPECT_EQ(kind, decoded_kind);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

TEST(JpegHeaderTest, FailuresRaiseWithTheCodecsReasonAndLeaveNoFileOpen) {
  Temp_Dir directory;
  const std::string text = directory.File("text.jpg");
  testing_jpeg::Write_File(text, "not a jpeg at all");
  const std::string cmyk = directory.File("cmyk.jpg");
  testing_jpeg::Write_Cmyk_Jpeg(cmyk, 8, 8);
  // Comparing the open-file count before and after shows that every failing read, the CMYK one
  // included, closes what it opened.
  const std::size_t files = testing_jpeg::Open_Files();
  Dimension width = 0;
  Dimension height = 0;
  Jpeg_Type kind{};
  // Both failures carry the same message and are told apart by their Blame and the detail text.
  for (const std::string& path : {text, directory.File("missing.jpg")}) {
    SCOPED_TRACE(path);
    try {
      tarsel::Read_Jpeg_Header(path, width, height, kind);
      ADD_FAILURE() << "no exception";
    } catch (const tarsel::Jpeg_Exception& e) {
      EXPECT_EQ(e.Message(), "tarsel:195");
      if (path == text) {
        // The file's fault, not the program's.
        EXPECT_EQ(e.Blame(), base::Exception::Cause::kBad_Data);
        EXPECT_THAT(e.Information(), HasSubstr("\nDetail: Not a JPEG file"));
      } else {
        // A file that cannot be opened is no bad data: the detail names
        // it and the system's reason.
        EXPECT_EQ(e.Blame(), base::Exception::Cause::kUnreadable);
        EXPECT_THAT(e.Information(), HasSubstr("\nDetail: " + path +
                                               ": No such file or directory"));
      }
    }
  }
  // CMYK is refused with its own exception type, still blamed on the data.
  try {
    tarsel::Read_Jpeg_Header(cmyk, width, height, kind);
    ADD_FAILURE() << "no exception for CMYK";
  } catch (const tarsel::Unknown_Jpeg_Type& e) {
    EXPECT_EQ(e.Blame(), base::Exception::Cause::kBad_Data);
  }
  EXPECT_EQ(testing_jpeg::Open_Files(), files);
}

TEST(JpegHeaderTest, OpeningCarriesTheCodecsReason) {
  Temp_Dir directory;
  const std::string text = directory.File("text.jpg");
  testing_jpeg::Write_File(text, "not a jpeg at all");
  try {
    tarsel::Open_Jpeg(text, 8);
    ADD_FAILURE() << "no exception";
  } catch (const tarsel::Jpeg_Exception& e) {
    EXPECT_EQ(e.Message(), "tarsel:195");
    // The Information text holds the Message line directly followed by the codec's Detail line.
    EXPECT_THAT(e.Information(),
                HasSubstr("Message: tarsel:195\nDetail: Not a JPEG file"));
  }
}

// A baseline picture keeps no whole-picture buffer, so only its output
// bounds it: 12000 x 12000 declared is 432 MB at full size, 108 MB at 1/2,
// 27 MB at 1/4.
TEST(JpegDecodeCeilingTest, OutputAboveTheCeilingFailsAtOpenSmallerOpens) {
  Temp_Dir directory;
  const std::string small = directory.File("small.jpg");
  testing_jpeg::Write_Jpeg(small, 16, 16, Jpeg_Type::RVB);
  const std::string bytes = With_Declared_Size(testing_jpeg::Read_File(small),
                                               "\xFF\xC0", 12000, 12000);
  ASSERT_FALSE(bytes.empty());
  const std::string huge = directory.File("huge.jpg");
  testing_jpeg::Write_File(huge, bytes);

  Dimension width = 0;
  Dimension height = 0;
  Jpeg_Type kind{};
  // The header-only read accepts the declared 12000, so the ceiling bites only when a decoder is
  // opened.
  tarsel::Read_Jpeg_Header(huge, width, height, kind);
  EXPECT_EQ(width, 12000);

  struct Case {
    int scale;
    bool opens;
  } cases[] = {{1, false}, {2, false}, {4, true}, {8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    try {
      tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(huge, c.scale);
      EXPECT_TRUE(c.opens);
      tarsel::Get_Image_Info(decoder, width, height, kind);
      // 12000 divides evenly by 4 and 8, so the reduced widths are exactly 3000 and 1500.
      EXPECT_EQ(width, 12000 / c.scale);
    } catch (const tarsel::Jpeg_Exception& e) {
      EXPECT_FALSE(c.opens);
      EXPECT_EQ(e.Message(), "tarsel:195");
      EXPECT_THAT(e.Information(),
                  HasSubstr("Detail: Decoded picture too large"));
    }
  }
}

// Writes a progressive picture of smooth light and fine detail through
// libjpeg, with subsampled chroma when asked.
void Write_Progressive(const std::string& path, int width, int height,
                       int components, bool subsampled) {
  testing_jpeg::Write_Libjpeg_File(
      path, width, height, components,
      components == 3 ? JCS_RGB : JCS_GRAYSCALE,
      {.progressive = true, .subsampled = subsampled, .quality = 90},
      [](long sample_column, long sample_line, int k) {
        // In int, as the detail's hash wraps at 32 bits.
        const int column = static_cast<int>(sample_column);
        const int line = static_cast<int>(sample_line);
        const int smooth = (column * 3 + line * 2 + k * 60) / 7;
        // Multiplying by an unsigned constant converts the int sum to unsigned, so the product
        // wraps modulo 2^32 and the shift by 27 leaves 0 to 31.
        const int detail =
            ((column * 131 + line * 71 + k * 17) * 2654435761u >> 27);
        // k shifts each channel's smooth ramp apart, and the mask keeps smooth plus detail within
        // one byte.
        return static_cast<std::uint8_t>((smooth + detail) & 0xFF);
      });
}

// Every row of a full decode by libjpeg at 1/scale, default settings.
std::vector<std::uint8_t> Libjpeg_Rows(const std::string& path, int scale) {
  // Serves as the reference decode. Setting scale_num to 1 and scale_denom to scale asks libjpeg
  // for 1/scale. Rows are laid back to back in a buffer sized from the output size, each written
  // at its current output_scanline, matching the layout Tarsel_Rows builds.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(scale);
  jpeg_start_decompress(&cinfo);
  const std::size_t row_size =
      static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components;
  std::vector<std::uint8_t> pixels(row_size * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row_pointer = pixels.data() + row_size * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row_pointer, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
  return pixels;
}

// Reads exactly height rows and concatenates them. It then expects one more read to raise, so the
// decoder must refuse to read past the last row.
std::vector<std::uint8_t> Tarsel_Rows(const std::string& path, int scale) {
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, scale);
  Dimension width = 0;
  Dimension height = 0;
  Jpeg_Type kind{};
  tarsel::Get_Image_Info(decoder, width, height, kind);
  std::vector<std::uint8_t> pixels;
  for (Dimension line = 0; line < height; ++line) {
    const tarsel::Component_Array row = tarsel::Read_Next_Line(decoder);
    pixels.insert(pixels.end(), row.begin(), row.end());
  }
  EXPECT_THROW(tarsel::Read_Next_Line(decoder), tarsel::Jpeg_Exception);
  tarsel::Close_Jpeg(decoder);
  return pixels;
}

// Progressive pictures at 1/8 are made from the scans that can change a
// row; the rows are exactly those of a full decode, at every scale.
TEST(ProgressiveDecodeTest, RowsEqualAFullDecodeAtEveryScale) {
  Temp_Dir directory;
  struct Case {
    const char* name;
    int width, height, components;
    bool subsampled;
  } cases[] = {{"yuv420.jpg", 333, 250, 3, true},
               {"yuv444.jpg", 200, 131, 3, false},
               {"grey.jpg", 129, 77, 1, false}};
  for (const Case& c : cases) {
    const std::string path = directory.File(c.name);
    Write_Progressive(path, c.width, c.height, c.components, c.subsampled);
    // Scales run from 8 down to 1 on one file each, so every reduced decode is compared byte for
    // byte with libjpeg's at the same scale.
    for (int scale : {8, 4, 2, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << " at 1/" << scale);
      EXPECT_EQ(Tarsel_Rows(path, scale), Libjpeg_Rows(path, scale));
    }
  }
}

}  // namespace
