// The EXIF orientation the binding reads from a JPEG's APP1 segments, and
// the damaged or missing tags it reads as upright without failing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg/tarsel.h"
#include "tests/jpeg/exif_fixtures.h"
#include "tests/jpeg/jpeg_fixtures.h"

namespace {

using tarsel::Dimension;
using tarsel::Jpeg_Type;
using tarsel::Orientation;
using testing_exif::App1;
using testing_exif::Byte_Order;
using testing_exif::Entry;
using testing_exif::Exif_Payload;
using testing_exif::kLong;
using testing_exif::kOrientation_Tag;
using testing_exif::kShort;
using testing_exif::Orientation_Payload;
using testing_jpeg::Temp_Dir;

// The size every test picture is written at; Read_Orientation checks each header against it, so it
// only suits files built from plain_.
constexpr long kWidth = 40;
constexpr long kHeight = 24;

// Every row of the file decoded at 1/scale.
std::vector<tarsel::Component_Array> Rows(const std::string& path, int scale) {
  // Opens at 1/scale and reads exactly as many rows as Get_Image_Info reports, so the vectors of
  // two files compare equal only when their scaled sizes and every sample match.
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, scale);
  Dimension width = 0;
  Dimension height = 0;
  Jpeg_Type kind{};
  tarsel::Get_Image_Info(decoder, width, height, kind);
  std::vector<tarsel::Component_Array> rows;
  for (Dimension row = 0; row < height; ++row) {
    rows.push_back(tarsel::Read_Next_Line(decoder));
  }
  tarsel::Close_Jpeg(decoder);
  return rows;
}

// The orientation as the decoder and as the header read give it; both must
// agree, and the header's size stays the stored one.
Orientation Read_Orientation(const std::string& path) {
  // The decoder is closed before the header is read, so the two readings come from separate opens
  // of the same file.
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(path, 1);
  const Orientation from_decoder = tarsel::Get_Orientation(decoder);
  tarsel::Close_Jpeg(decoder);
  Dimension width = 0;
  Dimension height = 0;
  Jpeg_Type kind{};
  Orientation from_header = Orientation::kTop_Left;
  tarsel::Read_Jpeg_Header(path, width, height, kind, from_header);
  EXPECT_EQ(from_header, from_decoder);
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  return from_decoder;
}

// Each test starts from a freshly encoded 40 by 24 colour picture with no EXIF data, and compares
// copies with segments spliced in against it.
class JpegOrientationTest : public testing::Test {
 protected:
  // A copy of the plain picture with segments after its start marker.
  std::string With(const std::string& name, const std::string& segments) {
    const std::string path = directory_.File(name);
    testing_jpeg::Write_File(path, testing_jpeg::Read_File(plain_));
    testing_exif::Insert_Segments(path, segments);
    return path;
  }

  void SetUp() override {
    testing_jpeg::Write_Jpeg(plain_, kWidth, kHeight, Jpeg_Type::RVB);
  }

  Temp_Dir directory_;
  // Declared after directory_ so that the directory exists when its File is called; swapping the
  // two members would call File on an unconstructed Temp_Dir.
  const std::string plain_ = directory_.File("plain.jpg");
};

TEST_F(JpegOrientationTest, EveryValueInEitherByteOrder) {
  EXPECT_EQ(Read_Orientation(plain_), Orientation::kTop_Left);
  for (Byte_Order order : {Byte_Order::kLittle, Byte_Order::kBig}) {
    for (int value = 1; value <= 8; ++value) {
      SCOPED_TRACE(testing::Message() << "value " << value << " big-endian "
                                      << (order == Byte_Order::kBig));
      // Every case reuses the name o.jpg, so each iteration overwrites the last copy; the cast
      // below expects each Orientation to equal its EXIF number 1 to 8.
      const std::string path =
          With("o.jpg", App1(Orientation_Payload(value, order)));
      EXPECT_EQ(static_cast<int>(Read_Orientation(path)), value);
      // The tag changes nothing in the pixels the decoder gives.
      EXPECT_EQ(Rows(path, 2), Rows(plain_, 2));
    }
  }
  // Bottom_Left is a vertical flip and keeps width and height, while Left_Top and Left_Bottom lay
  // the stored rows along the displayed columns and so swap them.
  EXPECT_FALSE(tarsel::Swaps_Axes(Orientation::kBottom_Left));
  EXPECT_TRUE(tarsel::Swaps_Axes(Orientation::kLeft_Top));
  EXPECT_TRUE(tarsel::Swaps_Axes(Orientation::kLeft_Bottom));
}

TEST_F(JpegOrientationTest, DamagedOrMissingTagsReadAsUpright) {
  // A well-formed orientation of 6, which later cases place behind or after other segments.
  const std::string six = App1(Orientation_Payload(6));
  const std::string xmp =
      App1(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
  // The byte offsets below follow the EXIF layout: 0-5 the Exif header, 6-7 the byte order, 10-13
  // the first IFD's offset, 14-15 the entry count, then 12-byte entries.
  std::string valid = Orientation_Payload(6);
  std::string many_segments;
  // 300 non-EXIF APP1 segments of 1000 bytes each, so the EXIF segment sits more than 300000 bytes
  // into the file.
  for (int k = 0; k < 300; ++k) many_segments += App1(std::string(1000, 'x'));
  // An IFD whose next-IFD offset leads back to itself.
  std::string looping = Exif_Payload({Entry{}, Entry{0x010F, 2, 4, 0x41414141}},
                                     Byte_Order::kLittle, {Entry{}});
  // The 6-byte Exif header, 8-byte TIFF header, 2-byte entry count and two 12-byte entries put the
  // next-IFD offset at byte 40; in little-endian order 8 then 0 make offset 8, which is where the
  // first IFD starts, right after the TIFF header.
  looping[6 + 8 + 2 + 2 * 12] = 8;  // next IFD: the first again
  looping[6 + 8 + 2 + 2 * 12 + 1] = 0;
  struct Case {
    const char* name;
    std::string segments;
    int expected;
  } cases[] = {
      {"no EXIF data, other APP1", xmp, 1},
      {"EXIF after another APP1", xmp + six, 6},
      {"first EXIF data counts", App1(Orientation_Payload(3)) + six, 3},
      {"EXIF after many APP1", many_segments + six, 6},
      {"value 0", App1(Orientation_Payload(0)), 1},
      {"value 9", App1(Orientation_Payload(9)), 1},
      {"value 65535", App1(Orientation_Payload(65535)), 1},
      {"a LONG", App1(Exif_Payload({Entry{kOrientation_Tag, kLong, 1, 6}})), 1},
      {"two SHORTs",
       App1(Exif_Payload({Entry{kOrientation_Tag, kShort, 2, 0x00060006}})), 1},
      {"no SHORT at all",
       App1(Exif_Payload({Entry{kOrientation_Tag, kShort, 0, 6}})), 1},
      {"only in the preview's IFD",
       App1(Exif_Payload({Entry{0x010F, 2, 4, 0x41414141}}, Byte_Order::kLittle,
                         {Entry{kOrientation_Tag, kShort, 1, 6}})),
       1},
      {"looping IFDs", App1(looping), 1},
      {"cut inside the entry", App1(valid.substr(0, valid.size() - 8)), 1},
      {"cut after the TIFF header", App1(valid.substr(0, 14)), 1},
      {"header alone", App1(std::string("Exif\0\0", 6)), 1},
      {"empty segment", App1(""), 1},
      {"unknown byte order",
       App1("Exif" + std::string(2, '\0') + "XX" + valid.substr(8)), 1},
      {"IFD beyond the end",
       App1(valid.substr(0, 10) + std::string("\xF0\xFF\x00\x00", 4) +
            valid.substr(14)),
       1},
      {"entry count beyond the end, the entry whole",
       App1(valid.substr(0, 14) + std::string("\xFF\xFF", 2) +
            valid.substr(16)),
       6},
      {"no Exif header", App1(valid.substr(6)), 1},
  };
  // No case may throw or change the pixels; what each one damages decides only the orientation
  // that is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = With("o.jpg", c.segments);
    EXPECT_EQ(static_cast<int>(Read_Orientation(path)), c.expected);
    EXPECT_EQ(Rows(path, 1), Rows(plain_, 1));
  }
}

// The file holds only the start marker and an EXIF segment missing its last 5 bytes, so the
// segment runs past the end of the file and both ways in must raise rather than read it as
// upright.
TEST_F(JpegOrientationTest, AFileCutInsideItsExifDataStillFailsAsCut) {
  const std::string path = directory_.File("cut.jpg");
  const std::string segment = App1(Orientation_Payload(6));
  testing_jpeg::Write_File(path,
                           "\xFF\xD8" + segment.substr(0, segment.size() - 5));
  Dimension width = 0;
  Dimension height = 0;
  Jpeg_Type kind{};
  EXPECT_THROW(tarsel::Read_Jpeg_Header(path, width, height, kind),
               tarsel::Jpeg_Exception);
  EXPECT_THROW(tarsel::Open_Jpeg(path, 1), tarsel::Jpeg_Exception);
}

}  // namespace
