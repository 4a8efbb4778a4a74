#ifndef TESTS_JPEG_EXIF_FIXTURES_H_
#define TESTS_JPEG_EXIF_FIXTURES_H_

// Pictures with an EXIF orientation, built in code: the EXIF data written
// byte by byte (so that the tests do not rest on the reader's own library),
// spliced as APP1 segments into a JPEG the binding encoded, and the stored
// pixels of a picture that an orientation is to turn upright.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/jpeg/jpeg_fixtures.h"

namespace testing_exif {

enum class Byte_Order { kLittle, kBig };

constexpr std::uint16_t kOrientation_Tag = 0x0112;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;

// One entry of an IFD; a value of 4 bytes or less is held in the entry.
struct Entry {
  std::uint16_t tag = kOrientation_Tag;
  std::uint16_t type = kShort;
  std::uint32_t count = 1;
  std::uint32_t value = 1;
};

class Tiff_Writer {
 public:
  explicit Tiff_Writer(Byte_Order order) : order_(order) {}
  void Put16(std::uint32_t value) { Put(value, 2); }
  void Put32(std::uint32_t value) { Put(value, 4); }
  void Put_Entry(const Entry& entry) {
    Put16(entry.tag);
    Put16(entry.type);
    Put32(entry.count);
    if (entry.type == kShort && entry.count == 1) {
      Put16(entry.value);  // left-justified in the value field
      Put16(0);
    } else {
      Put32(entry.value);
    }
  }
  std::string& Bytes() { return bytes_; }

 private:
  void Put(std::uint32_t value, int size) {
    for (int k = 0; k < size; ++k) {
      const int shift =
          order_ == Byte_Order::kLittle ? 8 * k : 8 * (size - 1 - k);
      bytes_.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  }
  Byte_Order order_;
  std::string bytes_;
};

// An APP1 payload: "Exif\0\0", a TIFF header, the first IFD with ifd0 and,
// when ifd1 is not empty, a second IFD with ifd1.
inline std::string Exif_Payload(const std::vector<Entry>& ifd0,
                                Byte_Order order = Byte_Order::kLittle,
                                const std::vector<Entry>& ifd1 = {}) {
  Tiff_Writer tiff(order);
  tiff.Bytes() = order == Byte_Order::kLittle ? std::string("II", 2)
                                              : std::string("MM", 2);
  tiff.Put16(42);
  tiff.Put32(8);
  tiff.Put16(static_cast<std::uint32_t>(ifd0.size()));
  for (const Entry& entry : ifd0) tiff.Put_Entry(entry);
  const std::uint32_t next =
      ifd1.empty() ? 0 : static_cast<std::uint32_t>(tiff.Bytes().size() + 4);
  tiff.Put32(next);
  if (!ifd1.empty()) {
    tiff.Put16(static_cast<std::uint32_t>(ifd1.size()));
    for (const Entry& entry : ifd1) tiff.Put_Entry(entry);
    tiff.Put32(0);
  }
  return std::string("Exif\0\0", 6) + tiff.Bytes();
}

inline std::string Orientation_Payload(int value,
                                       Byte_Order order = Byte_Order::kLittle) {
  return Exif_Payload(
      {Entry{kOrientation_Tag, kShort, 1, static_cast<std::uint32_t>(value)}},
      order);
}

// An APP1 segment holding payload (at most 65533 bytes).
inline std::string App1(const std::string& payload) {
  if (payload.size() > 65533) throw std::length_error("APP1 too long");
  const std::size_t length = payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xFF));
  return segment + payload;
}

// Puts segments into the JPEG file at path right after its start marker,
// where cameras write their EXIF data.
inline void Insert_Segments(const std::string& path,
                            const std::string& segments) {
  std::string bytes = testing_jpeg::Read_File(path);
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xD8") != 0) {
    throw std::runtime_error("no JPEG: " + path);
  }
  bytes.insert(2, segments);
  testing_jpeg::Write_File(path, bytes);
}

// Where the pixel shown at (column, line) of an upright picture of
// upright_width x upright_height is stored in a file of that orientation,
// all counted from 0. The stored picture is upright_height wide for the
// orientations 5 to 8.
struct Position {
  long column;
  long line;
};
inline Position Stored_Position(int orientation, long upright_width,
                                long upright_height, long column, long line) {
  const long last_column = upright_width - 1;
  const long last_line = upright_height - 1;
  switch (orientation) {
    case 2:
      return {last_column - column, line};
    case 3:
      return {last_column - column, last_line - line};
    case 4:
      return {column, last_line - line};
    case 5:
      return {line, column};
    case 6:
      return {line, last_column - column};
    case 7:
      return {last_line - line, last_column - column};
    case 8:
      return {last_line - line, column};
    default:
      return {column, line};
  }
}

// The upright picture's pixel at stored position (column, line) of a file of
// that orientation: the inverse of Stored_Position.
inline testing_jpeg::Sample_Fn Stored_Samples(int orientation,
                                              long upright_width,
                                              long upright_height,
                                              testing_jpeg::Sample_Fn upright) {
  // Built once: every stored position of every upright one.
  const bool swaps = orientation >= 5;
  const long stored_width = swaps ? upright_height : upright_width;
  auto shown = std::make_shared<std::vector<Position>>(
      static_cast<std::size_t>(upright_width * upright_height));
  for (long line = 0; line < upright_height; ++line) {
    for (long column = 0; column < upright_width; ++column) {
      const Position stored = Stored_Position(orientation, upright_width,
                                              upright_height, column, line);
      (*shown)[static_cast<std::size_t>(stored.line * stored_width +
                                        stored.column)] = {column, line};
    }
  }
  return [shown, stored_width, upright](long column, long line, int k) {
    const Position at =
        (*shown)[static_cast<std::size_t>(line * stored_width + column)];
    return upright(at.column, at.line, k);
  };
}

// Writes at path the upright picture as a camera of that orientation (1 to
// 8) stores it, with the EXIF tag; orientation 0 writes the upright picture
// without any EXIF data.
inline void Write_Oriented_Jpeg(const std::string& path, long upright_width,
                                long upright_height, int orientation,
                                const testing_jpeg::Sample_Fn& upright,
                                Byte_Order order = Byte_Order::kLittle) {
  const bool swaps = orientation >= 5;
  testing_jpeg::Write_Jpeg(
      path, swaps ? upright_height : upright_width,
      swaps ? upright_width : upright_height, tarsel::Jpeg_Type::RVB,
      Stored_Samples(orientation, upright_width, upright_height, upright));
  if (orientation != 0) {
    Insert_Segments(path, App1(Orientation_Payload(orientation, order)));
  }
}

// A smooth picture with nothing symmetric about it: red grows to the right,
// green downwards, blue towards the top-right corner. Any turn or mirror
// changes some channel by far more than the codec's rounding.
inline std::uint8_t Lopsided(long column, long line, int k, long width,
                             long height) {
  const long span = 200;
  switch (k) {
    case 0:
      return static_cast<std::uint8_t>(20 + column * span / width);
    case 1:
      return static_cast<std::uint8_t>(20 + line * span / height);
    default:
      return static_cast<std::uint8_t>(
          20 +
          (column * span / width + (height - 1 - line) * span / height) / 2);
  }
}

}  // namespace testing_exif

#endif  // TESTS_JPEG_EXIF_FIXTURES_H_
