/*
 * Checks the tarsel JPEG binding end to end against real files written by the fixtures. It covers
 * scaled decoding sizes, row order and the end of the data, reads into caller buffers, how bad or
 * damaged files fail, codec warnings on stderr, CMYK input, and encoding to memory or to a file.
 * Each test writes its pictures into a Temp_Dir, then opens, reads and closes them through the
 * binding. Failures are checked by exception type and, through Expect_Raise, by the exception's
 * name and message. Open_Files counts taken before and after show that the tested paths give their
 * file back, including errors and decoders dropped without a close.
 */
#include "jpeg/tarsel.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg/jpeg_glue.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

using tarsel::Jpeg_Type;
using testing_jpeg::Temp_Dir;

// Runs action and requires it to throw Exception with both the given Name and Message; an
// exception of any other type escapes and fails the test.
template <typename Exception, typename F>
void Expect_Raise(F&& action, const std::string& name,
                  const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(e.Name(), name);
    EXPECT_EQ(e.Message(), message);
  }
}

// The name is fixed for Jpeg_Exception, so callers give only the message, which tells which
// failure was raised.
void Expect_Jpeg_Exception(const std::function<void()>& action,
                           const std::string& message) {
  Expect_Raise<tarsel::Jpeg_Exception>(action, "TARSEL.JPEG_EXCEPTION",
                                       message);
}

// The denominator falls to the largest of 1, 2, 4 and 8 not above it, so 3 acts as 2, 7 as 4 and
// 16 as 8, while 0 or a negative denominator leaves the picture unscaled. Scaled sizes round up:
// 750/4 is 187.5, giving 188, and 750/8 is 93.75, giving 94.
TEST(TarselTest, ScaledSizesFollowTheCodecRule) {
  Temp_Dir directory;
  const std::string path = directory.File("p.jpg");
  testing_jpeg::Write_Jpeg(path, 1000, 750, Jpeg_Type::RVB);
  struct Case {
    int denom;
    long width, height;
  } cases[] = {{1, 1000, 750}, {2, 500, 375},  {3, 500, 375},
               {4, 250, 188},  {7, 250, 188},  {8, 125, 94},
               {16, 125, 94},  {0, 1000, 750}, {-5, 1000, 750}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "1/" << c.denom);
    tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, c.denom);
    tarsel::Dimension width = 0, height = 0;
    Jpeg_Type kind = Jpeg_Type::Grey;
    tarsel::Get_Image_Info(decoder, width, height, kind);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(kind, Jpeg_Type::RVB);
    tarsel::Close_Jpeg(decoder);
    EXPECT_FALSE(decoder.Is_Open());
  }
}

// Each picture is read to its last row and then past it, with open files counted around the
// decoder; the 1-wide and 1-high cases are smaller than one JPEG block.
TEST(TarselTest, RowsComeTopToBottomThenRunOut) {
  Temp_Dir directory;
  struct Case {
    Jpeg_Type kind;
    long width, height;
  } cases[] = {{Jpeg_Type::RVB, 40, 25},
               {Jpeg_Type::Grey, 33, 21},
               {Jpeg_Type::RVB, 1, 12},
               {Jpeg_Type::Grey, 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const std::string path = directory.File("rows.jpg");
    // Each row one flat level, far apart, so the order survives the codec.
    testing_jpeg::Write_Jpeg(
        path, c.width, c.height, c.kind, [](long, long line, int) {
          // Levels step by 10 per row and wrap at 250, so row 24 is 240; no height here exceeds 25
          // rows, so no level repeats.
          return static_cast<std::uint8_t>(line * 10 % 250);
        });
    const std::size_t files = testing_jpeg::Open_Files();
    tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 1);
    tarsel::Dimension width = 0, height = 0;
    Jpeg_Type kind = Jpeg_Type::RVB;
    tarsel::Get_Image_Info(decoder, width, height, kind);
    EXPECT_EQ(kind, c.kind);
    for (long line = 0; line < height; ++line) {
      tarsel::Component_Array row = tarsel::Read_Next_Line(decoder);
      ASSERT_EQ(row.size(), tarsel::Get_Line_Size(c.kind, c.width));
      // Lossy coding shifts flat levels a little, hence a tolerance of 4 against the 10-step gap.
      EXPECT_NEAR(row[0], line * 10 % 250, 4) << "row " << line;
    }
    // Past the last row, every further read fails.
    Expect_Jpeg_Exception([&] { tarsel::Read_Next_Line(decoder); },
                          "tarsel:216");
    Expect_Jpeg_Exception([&] { tarsel::Read_Next_Line(decoder); },
                          "tarsel:216");
    tarsel::Close_Jpeg(decoder);
    // Equal counts show that Close_Jpeg released the descriptor the decoder opened.
    EXPECT_EQ(testing_jpeg::Open_Files(), files);
  }
}

TEST(TarselTest, RowIntoCallerBufferAndEarlyClose) {
  Temp_Dir directory;
  const std::string path = directory.File("big.jpg");
  testing_jpeg::Write_Jpeg(path, 64, 64, Jpeg_Type::RVB);
  const std::size_t files = testing_jpeg::Open_Files();
  {
    tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 1);
    // One row of 64 pixels with 3 samples each is 192 bytes, so only the 5 trailing bytes should
    // keep their fill value of 7.
    std::vector<tarsel::Byte> row(64 * 3 + 5, 7);
    tarsel::Read_Next_Line(decoder, row);
    EXPECT_EQ(row.back(), 7);  // nothing past one row is touched
    // 10 bytes is less than a 192-byte row; the binding refuses this with Constraint_Error, not a
    // codec error.
    std::vector<tarsel::Byte> small(10);
    EXPECT_THROW(tarsel::Read_Next_Line(decoder, small),
                 base::Constraint_Error);
    // Closed while rows are left: aborted, file released.
    tarsel::Close_Jpeg(decoder);
    // Once the decoder is closed, any further read or close is misuse.
    EXPECT_THROW(tarsel::Read_Next_Line(decoder), base::Constraint_Error);
    EXPECT_THROW(tarsel::Close_Jpeg(decoder), base::Constraint_Error);
  }
  {
    // Dropped without a close: the owner closes it.
    tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 2);
    // The open decoder holds one extra descriptor until it leaves scope.
    EXPECT_EQ(testing_jpeg::Open_Files(), files + 1);
  }
  EXPECT_EQ(testing_jpeg::Open_Files(), files);
}

TEST(TarselTest, BadFilesRaiseWithoutOutputOrLeftovers) {
  Temp_Dir directory;
  const std::string good = directory.File("good.jpg");
  testing_jpeg::Write_Jpeg(good, 48, 32, Jpeg_Type::RVB);
  const std::string bytes = testing_jpeg::Read_File(good);
  // A frame header whose width is 0.
  std::string zero_width = bytes;
  // A baseline frame header is the marker, a 2-byte length, 1-byte precision and 2-byte height,
  // then the 2-byte width at offsets 7 and 8.
  const std::size_t sof = zero_width.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  zero_width[sof + 7] = 0;
  zero_width[sof + 8] = 0;
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty.jpg", ""},
      {"text.jpg", "this is not a picture\n"},
      {"soi_only.jpg", bytes.substr(0, 2)},
      {"cut_header.jpg", bytes.substr(0, 100)},
      {"zero_width.jpg", zero_width},
  };
  // Open_Jpeg must raise one message for every bad file, print nothing to stdout, and leave the
  // descriptor count as it was.
  const std::size_t files = testing_jpeg::Open_Files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory.File(c.name);
    testing_jpeg::Write_File(path, c.content);
    testing::internal::CaptureStdout();
    Expect_Jpeg_Exception([&] { tarsel::Open_Jpeg(path, 1); }, "tarsel:195");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing_jpeg::Open_Files(), files);
  }
  testing::internal::CaptureStdout();
  Expect_Jpeg_Exception(
      [&] { tarsel::Open_Jpeg(directory.File("missing.jpg"), 1); },
      "tarsel:195");
  // An empty name and a name holding a NUL byte fail the same way as a missing file.
  Expect_Jpeg_Exception([&] { tarsel::Open_Jpeg(directory.File(""), 1); },
                        "tarsel:195");
  Expect_Jpeg_Exception(
      [&] { tarsel::Open_Jpeg(good + std::string(1, '\0') + "x", 1); },
      "tarsel:195");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TarselTest, DamagedScanDataNeverCrashes) {
  Temp_Dir directory;
  const std::string good = directory.File("good.jpg");
  testing_jpeg::Write_Jpeg(good, 160, 120, Jpeg_Type::RVB);
  const std::string bytes = testing_jpeg::Read_File(good);
  std::string garbage = bytes;
  // Every 7th byte of the second half becomes 0xFF, stopping before the last two bytes so the end
  // marker stays.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() - 2; i += 7) {
    garbage[i] = static_cast<char>(0xFF);
  }
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"half.jpg", bytes.substr(0, bytes.size() / 2)},
               {"no_eoi.jpg", bytes.substr(0, bytes.size() - 2)},
               {"garbage.jpg", garbage}};
  testing::internal::CaptureStderr();  // the codec's warnings
  const std::size_t files = testing_jpeg::Open_Files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory.File(c.name);
    testing_jpeg::Write_File(path, c.content);
    // The codec patches short or damaged data with warnings or stops with
    // an error; either way the rows read are whole and the file is closed.
    try {
      // The outer catch takes a failure to open and the inner one a failure partway through the
      // 120 rows; after an inner failure the decoder is still closed, so the descriptor check
      // holds on all three paths.
      tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 1);
      long rows = 0;
      try {
        for (; rows < 120; ++rows) {
          EXPECT_EQ(tarsel::Read_Next_Line(decoder).size(), 160u * 3);
        }
      } catch (const tarsel::Jpeg_Exception& e) {
        EXPECT_EQ(e.Message(), "tarsel:216");
      }
      tarsel::Close_Jpeg(decoder);
    } catch (const tarsel::Jpeg_Exception& e) {
      EXPECT_EQ(e.Message(), "tarsel:195");
    }
    EXPECT_EQ(testing_jpeg::Open_Files(), files);
  }
  testing::internal::GetCapturedStderr();
}

// The codec's warning on a cut file names the file, which is on one line
// however it is named.
TEST(TarselTest, ACodecWarningNamesItsFile) {
  Temp_Dir directory;
  const std::string good = directory.File("good.jpg");
  testing_jpeg::Write_Jpeg(good, 160, 120, Jpeg_Type::RVB);
  const std::string bytes = testing_jpeg::Read_File(good);
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {{"cut.jpg", "cut.jpg"},
               {"line\nbreak.jpg", "line\\x0Abreak.jpg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string path = directory.File(c.name);
    // Half of the good file's bytes is enough to make the codec warn of a premature end.
    testing_jpeg::Write_File(path, bytes.substr(0, bytes.size() / 2));
    testing::internal::CaptureStderr();
    tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 1);
    // Reading all 120 rows succeeds despite the missing half; the captured stderr must then hold
    // exactly one warning line.
    for (long rows = 0; rows < 120; ++rows) tarsel::Read_Next_Line(decoder);
    tarsel::Close_Jpeg(decoder);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              directory.File(c.shown) + ": Premature end of JPEG file\n");
    // A file read through a descriptor is named by the name it was opened
    // under.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    testing::internal::CaptureStderr();
    tarsel::Jpeg_Decoder from_file = tarsel::Open_Jpeg(file, 1);
    for (long rows = 0; rows < 120; ++rows) tarsel::Read_Next_Line(from_file);
    tarsel::Close_Jpeg(from_file);
    ::close(file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              directory.File(c.shown) + ": Premature end of JPEG file\n");
  }
}

// A 4-component CMYK file opens, but asking for its type or reading a row raises
// Unknown_Jpeg_Type, which carries its own name.
TEST(TarselTest, CmykOpensButHasNoKnownType) {
  Temp_Dir directory;
  const std::string path = directory.File("cmyk.jpg");
  testing_jpeg::Write_Cmyk_Jpeg(path, 30, 20);
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 1);
  tarsel::Dimension width = 0, height = 0;
  Jpeg_Type kind = Jpeg_Type::RVB;
  const std::string name = "TARSEL.UNKNOWN_JPEG_TYPE";
  Expect_Raise<tarsel::Unknown_Jpeg_Type>(
      [&] { tarsel::Get_Image_Info(decoder, width, height, kind); }, name,
      "tarsel:321");
  Expect_Raise<tarsel::Unknown_Jpeg_Type>(
      [&] { tarsel::Read_Next_Line(decoder); }, name, "tarsel:321");
  tarsel::Close_Jpeg(decoder);
}

// Fills rows with the same Gradient samples as Write_Jpeg, indexed by flat sample: sample /
// components is the column and sample % components the channel, so sample 7 of an RVB row is
// column 2, channel 1.
tarsel::Byte_Array Encode_In_Memory(long capacity, long width, long height,
                                    Jpeg_Type kind) {
  tarsel::Jpeg_Memory_Encoder encoder =
      tarsel::Create_Jpeg_Memory(capacity, width, height, kind);
  const int components = kind == Jpeg_Type::RVB ? 3 : 1;
  std::vector<tarsel::Byte> row(static_cast<std::size_t>(width * components));
  for (long line = 0; line < height; ++line) {
    for (long sample = 0; sample < width * components; ++sample) {
      row[sample] = testing_jpeg::Gradient(
          sample / components, line, static_cast<int>(sample % components));
    }
    tarsel::Write_Line(encoder, row);
  }
  tarsel::Jpeg_Buffer buffer = tarsel::Close_Jpeg(encoder);
  EXPECT_FALSE(encoder.Is_Open());
  tarsel::Byte_Array bytes = tarsel::Get_Buffer(buffer);
  EXPECT_EQ(bytes.size(), tarsel::Get_Size(buffer));
  tarsel::Free_Buffer(buffer);
  EXPECT_TRUE(buffer.Is_Null());
  return bytes;
}

// Whatever the starting capacity, the memory encoder must grow its buffer to hold the whole
// picture and give the same bytes as the file encoder.
TEST(TarselTest, MemoryEncodingMatchesFileEncodingAtAnyCapacity) {
  Temp_Dir directory;
  struct Case {
    Jpeg_Type kind;
    long width, height;
  } pictures[] = {{Jpeg_Type::RVB, 173, 115},
                  {Jpeg_Type::Grey, 64, 48},
                  {Jpeg_Type::RVB, 1, 1},
                  {Jpeg_Type::RVB, 1, 40}};
  for (const Case& picture : pictures) {
    const std::string path = directory.File("f.jpg");
    testing_jpeg::Write_Jpeg(path, picture.width, picture.height, picture.kind);
    const std::string file_bytes = testing_jpeg::Read_File(path);
    // From far too small (the headers alone overflow it) to roomy.
    for (long capacity : {0L, 1L, 10L, 300L, picture.width * picture.height * 4,
                          picture.width * picture.height * 4 + 100000}) {
      SCOPED_TRACE(testing::Message() << picture.width << "x" << picture.height
                                      << " capacity " << capacity);
      tarsel::Byte_Array bytes = Encode_In_Memory(capacity, picture.width,
                                                  picture.height, picture.kind);
      // 255 216 and 255 217 are the JPEG start and end markers FF D8 and FF D9.
      ASSERT_GE(bytes.size(), 4u);
      EXPECT_EQ(bytes[0], 255);
      EXPECT_EQ(bytes[1], 216);
      EXPECT_EQ(bytes[bytes.size() - 2], 255);
      EXPECT_EQ(bytes[bytes.size() - 1], 217);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), file_bytes);
    }
  }
}

// Drives the C glue directly: a 16-byte starting buffer is too small for an 8 by 8 picture, so
// closing must leave a larger buffersize, with the used size at most that.
TEST(TarselTest, MemoryBufferGrowsInStepWithItsCapacity) {
  jpeg_compress_memory_handle* handle =
      create_jpeg_memory(16, &tarsel::Jpeg_Err_Exit, 8, 8, 1);
  ASSERT_NE(handle, nullptr);
  std::vector<unsigned char> row(8, 128);
  for (int line = 0; line < 8; ++line)
    ASSERT_EQ(write_memory_row(handle, row.data()), 0);
  JPEGMemoryBuffer* buffer = close_compress_memory_jpeg(handle);
  EXPECT_GT(buffer->buffersize, 16);
  EXPECT_LE(get_jpeg_memory_buffer_size(buffer), buffer->buffersize);
  EXPECT_EQ(get_jpeg_memory_buffer(buffer), buffer->buffer);
  free_jpeg_memory_buffer(buffer);
}

TEST(TarselTest, EncoderMisuseRaises) {
  Temp_Dir directory;
  tarsel::Jpeg_Memory_Encoder buffer =
      tarsel::Create_Jpeg_Memory(1000, 4, 2, Jpeg_Type::RVB);
  // A 4-pixel RVB row is 12 samples; 11 is too short and is refused with Constraint_Error, not a
  // codec error.
  std::vector<tarsel::Byte> row(12, 9);
  std::vector<tarsel::Byte> short_row(11, 9);
  EXPECT_THROW(tarsel::Write_Line(buffer, short_row), base::Constraint_Error);
  tarsel::Write_Line(buffer, row);
  tarsel::Write_Line(buffer, row);
  testing::internal::CaptureStderr();  // the codec warns of the extra row
  // A third row for a 2-row picture reaches the codec, which warns and fails.
  Expect_Jpeg_Exception([&] { tarsel::Write_Line(buffer, row); }, "tarsel:397");
  testing::internal::GetCapturedStderr();
  // Closing after that error still yields a picture from the two good rows.
  tarsel::Jpeg_Buffer done = tarsel::Close_Jpeg(buffer);
  EXPECT_GT(tarsel::Get_Size(done), 0u);
  EXPECT_THROW(tarsel::Write_Line(buffer, row), base::Constraint_Error);

  // Closed with rows missing: no picture, but a buffer to size and free.
  tarsel::Jpeg_Memory_Encoder partial =
      tarsel::Create_Jpeg_Memory(1000, 4, 2, Jpeg_Type::RVB);
  tarsel::Write_Line(partial, row);
  tarsel::Jpeg_Buffer empty = tarsel::Close_Jpeg(partial);
  // With a row missing, the buffer holds no bytes, yet it must still be freed.
  EXPECT_EQ(tarsel::Get_Size(empty), 0u);
  EXPECT_TRUE(tarsel::Get_Buffer(empty).empty());
  tarsel::Free_Buffer(empty);
  EXPECT_THROW(tarsel::Get_Size(empty), base::Constraint_Error);

  // Abandoned mid-way: the owners release everything.
  {
    // A capacity of 10 forces growth before the scope ends; neither encoder is closed, so their
    // owners must release the buffer and the half-written file.
    tarsel::Jpeg_Memory_Encoder dropped =
        tarsel::Create_Jpeg_Memory(10, 4, 2, Jpeg_Type::RVB);
    tarsel::Write_Line(dropped, row);
    tarsel::Jpeg_File_Encoder file = tarsel::Create_Jpeg(
        directory.File("dropped.jpg"), 4, 2, Jpeg_Type::RVB);
    tarsel::Write_Line(file, row);
  }

  // Width 0 and width 70000, which is above the 65535 a frame header can hold, are refused with
  // the same codec message; a negative capacity is a Constraint_Error from the binding.
  Expect_Jpeg_Exception(
      [] { tarsel::Create_Jpeg_Memory(100, 0, 5, Jpeg_Type::RVB); },
      "tarsel:373");
  Expect_Jpeg_Exception(
      [] { tarsel::Create_Jpeg_Memory(100, 70000, 5, Jpeg_Type::Grey); },
      "tarsel:373");
  EXPECT_THROW(tarsel::Create_Jpeg_Memory(-1, 5, 5, Jpeg_Type::RVB),
               base::Constraint_Error);
}

// Each failure raises one message, whether the directory is missing, the height is 0 or the width
// is above the codec's limit, and none may leave an entry behind.
TEST(TarselTest, FailedFileEncoderLeavesNoFile) {
  Temp_Dir directory;
  const std::size_t before = directory.Entries();
  const std::string cases[] = {directory.File("no/such/dir/x.jpg"),
                               directory.File("zero.jpg"),
                               directory.File("huge.jpg")};
  Expect_Jpeg_Exception(
      [&] { tarsel::Create_Jpeg(cases[0], 5, 5, Jpeg_Type::RVB); },
      "tarsel:270");
  Expect_Jpeg_Exception(
      [&] { tarsel::Create_Jpeg(cases[1], 5, 0, Jpeg_Type::RVB); },
      "tarsel:270");
  // The codec itself refuses sizes above its limit, after the file exists.
  Expect_Jpeg_Exception(
      [&] { tarsel::Create_Jpeg(cases[2], 66000, 5, Jpeg_Type::RVB); },
      "tarsel:270");
  EXPECT_EQ(directory.Entries(), before);
}

// A Grey file reports Grey and gives one sample per pixel, 10 for a 10-wide row, while
// Get_Line_Size multiplies the width by 3 for RVB.
TEST(TarselTest, GreyEncodesAsOneComponent) {
  Temp_Dir directory;
  const std::string path = directory.File("grey.jpg");
  testing_jpeg::Write_Jpeg(path, 10, 10, Jpeg_Type::Grey);
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 1);
  tarsel::Dimension width = 0, height = 0;
  Jpeg_Type kind = Jpeg_Type::RVB;
  tarsel::Get_Image_Info(decoder, width, height, kind);
  EXPECT_EQ(kind, Jpeg_Type::Grey);
  EXPECT_EQ(tarsel::Read_Next_Line(decoder).size(), 10u);
  EXPECT_EQ(tarsel::Get_Line_Size(Jpeg_Type::RVB, 100), 300u);
  EXPECT_EQ(tarsel::Get_Line_Size(Jpeg_Type::Grey, 100), 100u);
}

}  // namespace
