/*
 * Tests image_io's JPEG and PPM readers and writers for the colour, greyscale and binary image
 * kinds. JPEG inputs come from the testing_jpeg fixtures, and the pixels read are checked against
 * what the tarsel decoder returns for the same file. PPM files are written as literal text and
 * read back byte for byte. Failure cases check the exception's name and message, that no file is
 * left open, and that the target image keeps what it held.
 */
#include "imaging/image_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "jpeg/tarsel.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

using Color = images::color::Unbounded_Image;
using Grey = images::greyscale::Unbounded_Image;
using Binary = images::binary::Unbounded_Image;
using images::Color_Pixel_Type;
using tarsel::Jpeg_Type;
using testing_jpeg::Temp_Dir;

// Builds a colour pixel from three ints in R, V, B order.
Color_Pixel_Type Px(int red, int green, int blue) {
  return Color_Pixel_Type{static_cast<images::Color_Byte>(red),
                          static_cast<images::Color_Byte>(green),
                          static_cast<images::Color_Byte>(blue)};
}

TEST(ReadJpegImageTest, ScaledSizes) {
  Temp_Dir directory;
  const std::string path = directory.File("p.jpg");
  testing_jpeg::Write_Jpeg(path, 1000, 750, Jpeg_Type::RVB);
  struct Case {
    int scale;
    long columns, rows;
  } cases[] = {{1, 1000, 750}, {2, 500, 375}, {4, 250, 188}, {8, 125, 94}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    Color image;
    // Each side is divided by the scale and rounded up: at scale 4, 750 rows give 187.5, read as
    // 188, and at scale 8 they give 94. The image read has storage of its own, so it is not a
    // shallow copy and its use count is 1.
    image_io::Read_Jpeg_Image(path, image, c.scale);
    EXPECT_EQ(image.Columns(), c.columns);
    EXPECT_EQ(image.Rows(), c.rows);
    EXPECT_FALSE(image.Is_Shallow_Copy());
    EXPECT_EQ(image.Use_Count(), 1);
  }
}

TEST(ReadJpegImageTest, PixelsMatchTheDecodedRows) {
  Temp_Dir directory;
  const std::string path = directory.File("p.jpg");
  testing_jpeg::Write_Jpeg(path, 37, 23, Jpeg_Type::RVB);
  Color image;
  image_io::Read_Jpeg_Image(path, image, 1);
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 1);
  for (long red = 1; red <= 23; ++red) {
    tarsel::Component_Array row = tarsel::Read_Next_Line(decoder);
    for (long column = 1; column <= 37; ++column) {
      // Each decoded row interleaves three samples per column, so column c starts at (c - 1) * 3.
      // Column 2, for instance, takes bytes 3, 4 and 5. ASSERT stops at the first mismatch.
      const std::size_t k = static_cast<std::size_t>(column - 1) * 3;
      ASSERT_EQ(image.Get_Pixel(column, red),
                Px(row[k], row[k + 1], row[k + 2]))
          << column << "," << red;
    }
  }
  // Into greyscale: the truncated mean of the same samples.
  Grey grey;
  image_io::Read_Jpeg_Image(path, grey, 1);
  for (long red = 1; red <= 23; ++red)
    for (long column = 1; column <= 37; ++column) {
      const Color_Pixel_Type pixel = image.Get_Pixel(column, red);
      // Samples 10, 11 and 13, for instance, must give 34 / 3 = 11.
      ASSERT_EQ(grey.Get_Pixel(column, red), (pixel.R + pixel.V + pixel.B) / 3);
    }
}

TEST(ReadJpegImageTest, OneComponentFiles) {
  Temp_Dir directory;
  const std::string path = directory.File("g.jpg");
  // Columns get far-apart levels so the last one is told from the others.
  testing_jpeg::Write_Jpeg(path, 9, 8, Jpeg_Type::Grey,
                           [](long column, long, int) {
                             return static_cast<std::uint8_t>(column * 30);
                           });
  // A one-component file read into colour gives equal R, V and B, and read into greyscale gives
  // that same level.
  Color color;
  image_io::Read_Jpeg_Image(path, color, 1);
  Grey grey;
  image_io::Read_Jpeg_Image(path, grey, 1);
  for (long column = 1; column <= 9; ++column) {
    const Color_Pixel_Type pixel = color.Get_Pixel(column, 4);
    EXPECT_EQ(pixel.R, pixel.V);
    EXPECT_EQ(pixel.V, pixel.B);
    EXPECT_EQ(grey.Get_Pixel(column, 4), pixel.R);
    // The expected level (column - 1) * 30 is 0 for column 1 and 240 for column 9. The tolerance
    // of 6 allows for lossy coding.
    EXPECT_NEAR(pixel.R, (column - 1) * 30, 6);
  }
}

// Builds four unreadable inputs: a missing file, a file holding plain text, a valid one-pixel-wide
// JPEG cut to its first 150 bytes, and a CMYK file.
TEST(ReadJpegImageTest, FailuresCloseTheFileAndKeepTheImage) {
  Temp_Dir directory;
  const std::string cmyk = directory.File("cmyk.jpg");
  testing_jpeg::Write_Cmyk_Jpeg(cmyk, 16, 16);
  testing_jpeg::Write_File(directory.File("text.jpg"), "hello");
  const std::string good = directory.File("good.jpg");
  testing_jpeg::Write_Jpeg(good, 1, 30, Jpeg_Type::RVB);  // one pixel wide
  const std::string bytes = testing_jpeg::Read_File(good);
  testing_jpeg::Write_File(directory.File("cut.jpg"), bytes.substr(0, 150));

  // kept is filled beforehand so that each failed read into it can be shown to leave its size and
  // pixel unchanged.
  Color kept;
  kept.Init(2, 2);
  kept.Set_Pixel(1, 1, Px(1, 2, 3));
  const std::size_t files = testing_jpeg::Open_Files();
  const struct {
    const char* name;
    const char* failure;
  } cases[] = {{"missing.jpg", "TARSEL.JPEG_EXCEPTION tarsel:195"},
               {"text.jpg", "TARSEL.JPEG_EXCEPTION tarsel:195"},
               {"cut.jpg", "TARSEL.JPEG_EXCEPTION tarsel:195"},
               {"cmyk.jpg", "TARSEL.UNKNOWN_JPEG_TYPE tarsel:321"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kind 0 reads into the filled colour image and kind 1 into a fresh greyscale one. After each
    // failure the open file count matches the starting count, and grey is still empty, as Rows
    // shows by throwing.
    for (int kind = 0; kind < 2; ++kind) {
      Grey grey;
      try {
        if (kind == 0) {
          image_io::Read_Jpeg_Image(directory.File(c.name), kept, 8);
        } else {
          image_io::Read_Jpeg_Image(directory.File(c.name), grey, 8);
        }
        ADD_FAILURE() << "no exception";
      } catch (const base::Exception& e) {
        EXPECT_EQ(e.Name() + " " + e.Message(), c.failure);
      }
      EXPECT_EQ(testing_jpeg::Open_Files(), files);
      EXPECT_EQ(kept.Columns(), 2);
      EXPECT_EQ(kept.Get_Pixel(1, 1), Px(1, 2, 3));
      EXPECT_THROW(grey.Rows(), base::Constraint_Error);
    }
  }
  // At scale 8, a 1 x 30 file gives 1 column rather than 0, and 30 / 8 = 3.75 rounded up gives 4
  // rows.
  Color thin;
  image_io::Read_Jpeg_Image(good, thin, 8);
  EXPECT_EQ(thin.Columns(), 1);
  EXPECT_EQ(thin.Rows(), 4);
}

// Both the colour and the greyscale image are written as three-component (RVB) files.
TEST(WriteJpegImageTest, RoundTripsAsThreeComponents) {
  Temp_Dir directory;
  Color color;
  color.Init(20, 12);
  Grey grey;
  grey.Init(20, 12);
  for (long column = 1; column <= 20; ++column)
    for (long red = 1; red <= 12; ++red) {
      color.Set_Pixel(column, red, Px(200, 100, 30));
      grey.Set_Pixel(column, red, 90);
    }
  image_io::Write_Jpeg_Image(directory.File("c.jpg"), color);
  image_io::Write_Jpeg_Image(directory.File("g.jpg"), grey);
  for (const char* name : {"c.jpg", "g.jpg"}) {
    SCOPED_TRACE(name);
    tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(directory.File(name), 1);
    tarsel::Dimension width = 0, height = 0;
    // kind starts as Grey so that an RVB result can only come from Get_Image_Info.
    Jpeg_Type kind = Jpeg_Type::Grey;
    tarsel::Get_Image_Info(decoder, width, height, kind);
    EXPECT_EQ(kind, Jpeg_Type::RVB);
    EXPECT_EQ(width, 20);
    EXPECT_EQ(height, 12);
  }
  Color back;
  image_io::Read_Jpeg_Image(directory.File("c.jpg"), back, 1);
  const Color_Pixel_Type pixel = back.Get_Pixel(10, 6);
  // The tolerances of 3 here and 2 for greyscale allow for the loss of JPEG coding.
  EXPECT_NEAR(pixel.R, 200, 3);
  EXPECT_NEAR(pixel.V, 100, 3);
  EXPECT_NEAR(pixel.B, 30, 3);
  Grey grey_back;
  image_io::Read_Jpeg_Image(directory.File("g.jpg"), grey_back, 1);
  EXPECT_NEAR(grey_back.Get_Pixel(20, 12), 90, 2);

  // An empty image is refused with Constraint_Error, and a path inside a missing directory fails
  // in tarsel with Jpeg_Exception.
  EXPECT_THROW(image_io::Write_Jpeg_Image(directory.File("e.jpg"), Color()),
               base::Constraint_Error);
  EXPECT_THROW(image_io::Write_Jpeg_Image(directory.File("no/dir.jpg"), color),
               tarsel::Jpeg_Exception);
}

// A greyscale image is written as P3 with each level repeated in all three samples.
TEST(PixmapImageTest, GreyscaleAdaptersAndFormat) {
  Temp_Dir directory;
  const std::string path = directory.File("g.ppm");
  Grey image;
  image.Init(2, 1);
  image.Set_Pixel(1, 1, 200);
  image.Set_Pixel(2, 1, 7);
  image_io::Write_Image(path, image);
  EXPECT_EQ(testing_jpeg::Read_File(path),
            "P3\n\r# Width\n\r 2\n\r# Height\n\r 1\n\r"
            "# Max color component value\n\r 255\n"
            " 200  200  200   \n\r 7  7  7   \n\r");
  testing_jpeg::Write_File(path, "P3 3 1 255\n10 11 13  0 0 2  255 255 254");
  Grey back;
  image_io::Read_Image(path, back);
  // Reading back takes the truncated mean of each pixel: (10 + 11 + 13) / 3 = 11, (0 + 0 + 2) / 3
  // = 0 and (255 + 255 + 254) / 3 = 254.
  EXPECT_EQ(back.Get_Pixel(1, 1), 11);
  EXPECT_EQ(back.Get_Pixel(2, 1), 0);
  EXPECT_EQ(back.Get_Pixel(3, 1), 254);
}

// The first sample at the maximum reads as true even with the other two at 0, while 254 followed
// by two 255s reads as false.
TEST(PixmapImageTest, BinaryAdapters) {
  Temp_Dir directory;
  const std::string path = directory.File("b.ppm");
  testing_jpeg::Write_File(path,
                           "P3 3 1 255\n255 0 0  254 255 255  255 255 255");
  Binary image;
  image_io::Read_Image(path, image);
  EXPECT_TRUE(image.Get_Pixel(1, 1));
  EXPECT_FALSE(image.Get_Pixel(2, 1));
  EXPECT_TRUE(image.Get_Pixel(3, 1));
  image_io::Write_PPM(path, 255, 3, 1,
                      quadrel::ppm_io::Pixel_Value_Storage_Type::Raw_Bits,
                      image);
  const std::string bytes = testing_jpeg::Read_File(path);
  // Raw bits end with the three pixels, one byte per sample: true is written as 255 in each sample
  // and false as 0.
  EXPECT_EQ(bytes.substr(bytes.size() - 9),
            std::string("\xFF\xFF\xFF\0\0\0\xFF\xFF\xFF", 9));
}

// Each case must fail through both adapters with Not_A_PPM_File_Error, whose message names that
// adapter's own instantiation. The underlying failure is printed on stdout, and no file may stay
// open.
TEST(PixmapImageTest, ReadFailuresNameTheirInstance) {
  Temp_Dir directory;
  const std::string path = directory.File("bad.ppm");
  const std::size_t files = testing_jpeg::Open_Files();
  const struct {
    const char* what;
    std::string bytes;
    std::uintmax_t sparse_tail;
  } cases[] = {
      {"P5", "P5 1 1 255\n", 0},
      // Enough (sparse) bytes for the samples, but wider than an image.
      {"width beyond an image", "P6 2147483648 1 255\n", 3ull << 31},
      {"sample out of range", "P3 1 1 255\n1 2 999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_jpeg::Write_File(path, c.bytes);
    // resize_file adds 3 << 31 = 6442450944 unwritten bytes, three per pixel for a width of 2^31.
    // The read therefore fails on the width rather than by running out of data.
    if (c.sparse_tail != 0) {
      std::filesystem::resize_file(path, c.bytes.size() + c.sparse_tail);
    }
    // Stdout is captured because the reader prints the underlying failure there before renaming
    // it.
    testing::internal::CaptureStdout();
    Grey grey;
    Binary binary;
    try {
      image_io::Read_Image(path, grey);
      ADD_FAILURE();
    } catch (const quadrel::ppm_io::Not_A_PPM_File_Error& e) {
      EXPECT_EQ(e.Message(), "quadrel-ppm_io:604 instantiated at image_io:45");
    }
    try {
      image_io::Read_Image(path, binary);
      ADD_FAILURE();
    } catch (const quadrel::ppm_io::Not_A_PPM_File_Error& e) {
      EXPECT_EQ(e.Message(), "quadrel-ppm_io:604 instantiated at image_io:136");
    }
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing_jpeg::Open_Files(), files);
  }
  // Writing an empty greyscale image is refused before any file is produced.
  EXPECT_THROW(image_io::Write_Image(path, Grey()), base::Constraint_Error);
}

}  // namespace
