/*
 * Tests the header parser, ASCII integer reader and generic PPM reader and writer of
 * quadrel::ppm_io. The generics are driven through Picture and three free functions passed as
 * callbacks: Set_Size is called once for the header, Set_Pixel once per pixel, and Get_Pixel while
 * writing. The cases compare exact output bytes, parsed sizes and pixels, the name and message of
 * each failure, and the number of open files before and after.
 */
#include "imaging/ppm_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jpeg/jpeg_fixtures.h"

namespace {

namespace ppm = quadrel::ppm_io;
using quadrel::Color_Channels_Type;
using testing_jpeg::Temp_Dir;

// The smallest picture the generics can fill: a row-major pixel list.
struct Picture {
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  // A value of -1 shows that Set_Size was never called.
  int max = -1;
  std::vector<Color_Channels_Type> pixels;
};

// Replaces every pixel with default channels, columns * rows of them.
void Set_Size(Picture& picture, quadrel::Pixel_Value_Type max,
              quadrel::Column_Index_Type columns,
              quadrel::Row_Index_Type rows) {
  picture.columns = columns;
  picture.rows = rows;
  picture.max = max;
  picture.pixels.assign(static_cast<std::size_t>(columns * rows), {});
}
// Coordinates start at 1 and pixels are stored row by row, so (2, 1) in a 2-wide picture is index
// 1. at() throws out_of_range past the last pixel, which WriteFailuresPassOnAfterClosing relies
// on.
void Set_Pixel(Picture& picture, quadrel::Column_Index_Type column,
               quadrel::Row_Index_Type row,
               const Color_Channels_Type& channels) {
  picture.pixels.at(static_cast<std::size_t>((row - 1) * picture.columns +
                                             column - 1)) = channels;
}
Color_Channels_Type Get_Pixel(const Picture& picture,
                              quadrel::Column_Index_Type column,
                              quadrel::Row_Index_Type row) {
  return picture.pixels.at(
      static_cast<std::size_t>((row - 1) * picture.columns + column - 1));
}

// "test:1" is the instance label the reader puts into its failure messages.
Picture Read(const std::string& path) {
  Picture picture;
  ppm::Read_PPM_File(path, picture, &Set_Size, &Set_Pixel, "test:1");
  return picture;
}

// Reads the file's header, returning "" or the failure's name and message.
std::string Header_Failure(const std::string& path) {
  ppm::File file;
  quadrel::Column_Index_Type columns = 0;
  quadrel::Row_Index_Type rows = 0;
  quadrel::Pixel_Value_Type max = 0;
  ppm::Pixel_Value_Storage_Type kind{};
  try {
    ppm::Open_File_And_Read_Header(path, file, columns, rows, max, kind);
  } catch (const base::Exception& e) {
    // A failed header read must leave the file closed.
    EXPECT_FALSE(file.Is_Open());
    return e.Name() + " " + e.Message();
  }
  return "";
}

// The writer's exact ASCII form for a 2 x 1 picture, used both as the expected output and as input
// to read back.
const std::string kExample =
    "P3\n\r"
    "# Width\n\r 2\n\r"
    "# Height\n\r 1\n\r"
    "# Max color component value\n\r 255\n"
    " 1  2  3   \n\r"
    " 10  20  30   \n\r";

TEST(PpmIoTest, WritesTheExampleByteForByteAndReadsItBack) {
  Temp_Dir directory;
  const std::string path = directory.File("two.ppm");
  Picture picture;
  Set_Size(picture, 255, 2, 1);
  picture.pixels = {{1, 2, 3}, {10, 20, 30}};
  ppm::Write_PPM_File(path, 255, 2, 1,
                      ppm::Pixel_Value_Storage_Type::ASCII_Data, picture,
                      &Get_Pixel);
  EXPECT_EQ(testing_jpeg::Read_File(path), kExample);
  Picture back = Read(path);
  EXPECT_EQ(back.columns, 2);
  EXPECT_EQ(back.rows, 1);
  EXPECT_EQ(back.max, 255);
  EXPECT_EQ(back.pixels, picture.pixels);
  EXPECT_TRUE(ppm::Is_A_PPM_File(path));
}

TEST(PpmIoTest, RawBitsKeepOnlyLfAfterTheMaximum) {
  Temp_Dir directory;
  const std::string path = directory.File("raw.ppm");
  Picture picture;
  Set_Size(picture, 200, 2, 2);
  // The first pixel's samples are whitespace bytes: still samples.
  picture.pixels = {{10, 13, 32}, {0, 255, 9}, {1, 2, 3}, {250, 251, 252}};
  ppm::Write_PPM_File(path, 200, 2, 2, ppm::Pixel_Value_Storage_Type::Raw_Bits,
                      picture, &Get_Pixel);
  // The test checks the magic number and the maximum together with the byte that follows it.
  const std::string bytes = testing_jpeg::Read_File(path);
  EXPECT_EQ(bytes.substr(0, 4), "P6\n\r");
  // The image data are the last 12 bytes, 2 x 2 pixels of 3 bytes each. The 5 bytes before them
  // are the maximum, with a space in front and a lone LF after.
  EXPECT_EQ(bytes.substr(bytes.size() - 12 - 5, 5), " 200\n");
  Picture back = Read(path);
  EXPECT_EQ(back.max, 200);
  EXPECT_EQ(back.pixels, picture.pixels);
}

TEST(PpmIoTest, HeaderSyntax) {
  Temp_Dir directory;
  struct Case {
    const char* what;
    std::string bytes;
    std::int64_t columns, rows;
    std::vector<Color_Channels_Type> pixels;
  } cases[] = {
      {"mixed whitespace and comments",
       "P3\t# a note\r\n  # another\n3\r\r\t1 #x\n255\n1 2 3 4 5 6 7 8 9",
       3,
       1,
       {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
      {"comment right after the magic",
       "P3#note\n1 1 255\n9 8 7",
       1,
       1,
       {{9, 8, 7}}},
      {"last sample at the very end",
       "P3 1 1 255 0 0 255",
       1,
       1,
       {{0, 0, 255}}},
      {"plus sign", "P3 +2 1 255 1 1 1 2 2 2", 2, 1, {{1, 1, 1}, {2, 2, 2}}},
  };
  // Every case reuses one file, rewritten each time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = directory.File("h.ppm");
    testing_jpeg::Write_File(path, c.bytes);
    Picture picture = Read(path);
    EXPECT_EQ(picture.columns, c.columns);
    EXPECT_EQ(picture.rows, c.rows);
    EXPECT_EQ(picture.pixels, c.pixels);
  }
}

TEST(PpmIoTest, HeaderFailures) {
  Temp_Dir directory;
  // data is the prefix shared by the Data_Error failures. StartsWith lets each message end with
  // its own instance.
  const std::string data = "DATA_ERROR quadrel-ppm_io:305 instantiated at ";
  struct Case {
    const char* what;
    std::string bytes;
    std::string failure;
  } cases[] = {
      {"P5", "P5 1 1 255\n",
       "QUADREL.PPM_IO.NOT_A_PPM_FILE_ERROR "
       "quadrel-ppm_io:442"},
      {"one byte", "P", "END_ERROR quadrel-ppm_io: end of file"},
      {"vertical tab", "P3\v1 1 255\n", data + "quadrel-ppm_io:365"},
      {"form feed before height", "P3 1\f1 255\n", data + "quadrel-ppm_io:368"},
      {"letter for maximum", "P3 1 1 x\n", data + "quadrel-ppm_io:372"},
      {"width 0", "P3 0 1 255\n", "CONSTRAINT_ERROR"},
      {"width -3", "P3 -3 1 255\n", "CONSTRAINT_ERROR"},
      {"width 2^32 + 1", "P3 4294967297 1 255\n", "CONSTRAINT_ERROR"},
      {"width of 40 digits", "P3 " + std::string(40, '9') + " 1 255\n",
       "CONSTRAINT_ERROR"},
      {"lone sign", "P3 + 1 255\n", "CONSTRAINT_ERROR"},
      {"maximum 256", "P3 1 1 256\n", "CONSTRAINT_ERROR"},
      {"negative maximum", "P3 1 1 -0\n", "CONSTRAINT_ERROR"},
      {"ends in the header", "P3 1 1", "END_ERROR quadrel-ppm_io: end of file"},
      {"no byte after the maximum", "P6 1 1 255",
       "END_ERROR quadrel-ppm_io: end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = directory.File("bad.ppm");
    testing_jpeg::Write_File(path, c.bytes);
    // Header_Failure returns "" on success, which would fail every StartsWith here.
    EXPECT_THAT(Header_Failure(path), testing::StartsWith(c.failure));
  }
  // Width 2^32 itself is allowed.
  testing_jpeg::Write_File(directory.File("wide.ppm"), "P6 4294967296 1 255\n");
  // With 2^32 accepted here and 2^32 + 1 refused above, the width limit is exactly 2^32. Only the
  // header is read, so no pixels need to follow.
  EXPECT_EQ(Header_Failure(directory.File("wide.ppm")), "");
}

TEST(PpmIoTest, IntegerReaderLeavesTheIndexWhereTheRulesSay) {
  Temp_Dir directory;
  const std::string path = directory.File("n.txt");
  // Index counts bytes from 1, so the 'x' after "  \t42" is byte 6.
  testing_jpeg::Write_File(path, "  \t42x  #");
  ppm::File file = ppm::File::Open_For_Reading(path);
  quadrel::Column_Index_Type count = 0;
  ppm::Read_ASCII_Column_From_Stream(file, count);
  EXPECT_EQ(count, 42);
  EXPECT_EQ(file.Index(), 6);  // on the "x", not past it
  // A failed read leaves the index where it was.
  EXPECT_THROW(ppm::Read_ASCII_Column_From_Stream(file, count),
               quadrel::Data_Error);
  EXPECT_EQ(file.Index(), 6);
  EXPECT_EQ(file.Read_Char(), 'x');
  quadrel::Pixel_Value_Type channels = 0;
  EXPECT_THROW(ppm::Read_ASCII_Pixel_Value_From_Stream(file, channels),
               quadrel::Data_Error);  // a comment is no whitespace here
  EXPECT_EQ(file.Index(), 7);
  // Only spaces and a comment remain, so skipping them reaches end of file and throws End_Error.
  EXPECT_THROW(ppm::Skip_Whitespace_And_Comments(file), quadrel::End_Error);
}

// Only the first two bytes decide, and case matters. Just "P3" and "P6" pass, and whatever follows
// them is ignored.
TEST(PpmIoTest, IsAPpmFile) {
  Temp_Dir directory;
  const struct {
    const char* bytes;
    bool expected;
  } cases[] = {{"P3", true}, {"P6xyz", true}, {"P5 1 1", false},
               {"P", false}, {"", false},     {"p3", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing_jpeg::Write_File(directory.File("x"), c.bytes);
    EXPECT_EQ(ppm::Is_A_PPM_File(directory.File("x")), c.expected);
  }
  // A missing file throws Name_Error instead of returning false.
  EXPECT_THROW(ppm::Is_A_PPM_File(directory.File("missing")),
               quadrel::Name_Error);
}

// Whatever the underlying failure, Read_PPM_File prints its name on stdout first and then throws
// Not_A_PPM_File_Error, carrying the caller's label "test:7".
TEST(PpmIoTest, ReadFailuresAreReportedAndRenamed) {
  Temp_Dir directory;
  const struct {
    const char* what;
    std::string bytes;
    const char* first;
  } cases[] = {
      {"comment among samples", "P3 1 1 255\n1 #2\n 3", "DATA_ERROR"},
      {"sample above 255", "P3 1 1 255\n1 2 300", "CONSTRAINT_ERROR"},
      {"samples run out", "P3 2 1 255\n1 2 3 4 5", "END_ERROR"},
      {"raw samples run out", "P6 2 1 255\n123", "END_ERROR"},
      // The size is refused before any pixel storage is asked for.
      {"huge size in a tiny file", "P6 4294967296 4294967296 255\nabc",
       "END_ERROR"},
      {"missing file", "", "NAME_ERROR"},
  };
  const std::size_t files = testing_jpeg::Open_Files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reads a file named after it. The missing-file case writes nothing, so its path
    // does not exist.
    const std::string path = directory.File(c.what);
    if (!c.bytes.empty()) testing_jpeg::Write_File(path, c.bytes);
    Picture picture;
    testing::internal::CaptureStdout();
    try {
      ppm::Read_PPM_File(path, picture, &Set_Size, &Set_Pixel, "test:7");
      ADD_FAILURE() << "no exception";
    } catch (const ppm::Not_A_PPM_File_Error& e) {
      EXPECT_EQ(e.Name(), "QUADREL.PPM_IO.NOT_A_PPM_FILE_ERROR");
      EXPECT_EQ(e.Message(), "quadrel-ppm_io:604 instantiated at test:7");
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The underlying failure's name must be the first line printed.
    EXPECT_THAT(out, testing::StartsWith(std::string(c.first) + "\n"));
    // The file is closed on every failure path.
    EXPECT_EQ(testing_jpeg::Open_Files(), files);
  }
}

TEST(PpmIoTest, WriteFailuresPassOnAfterClosing) {
  Temp_Dir directory;
  Picture picture;
  Set_Size(picture, 255, 1, 1);
  // A path inside a missing directory throws Name_Error.
  EXPECT_THROW(ppm::Write_PPM_File(directory.File("no/dir/x.ppm"), 255, 1, 1,
                                   ppm::Pixel_Value_Storage_Type::Raw_Bits,
                                   picture, &Get_Pixel),
               quadrel::Name_Error);
  const std::size_t files = testing_jpeg::Open_Files();
  // More rows than the picture has: the adapter's own failure.
  EXPECT_THROW(ppm::Write_PPM_File(directory.File("x.ppm"), 255, 1, 2,
                                   ppm::Pixel_Value_Storage_Type::Raw_Bits,
                                   picture, &Get_Pixel),
               std::out_of_range);
  // The file opened for the failing write has been closed before the adapter's exception passes
  // on.
  EXPECT_EQ(testing_jpeg::Open_Files(), files);
  // A width of 0 columns is refused with Constraint_Error.
  EXPECT_THROW(ppm::Write_PPM_File(directory.File("y.ppm"), 255, 0, 1,
                                   ppm::Pixel_Value_Storage_Type::Raw_Bits,
                                   picture, &Get_Pixel),
               base::Constraint_Error);
}

}  // namespace
