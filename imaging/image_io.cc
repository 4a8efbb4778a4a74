/*
 * Reads and writes colour, greyscale and binary images as JPEG files through tarsel and as pixmaps
 * through quadrel::ppm_io. All JPEG reads go through one template that decodes into a local image
 * and moves it into the caller's only after every row and the close succeeded. When the file's
 * component kind differs from the image's, each row is converted with Expand_Grey or
 * Average_Colour. Pixmap calls hand quadrel::ppm_io callbacks that size the image and translate
 * between three-channel pixels and grey or binary values, together with an instance string naming
 * the caller. Greyscale JPEG writes expand each row to three channels before encoding.
 */
#include "imaging/image_io.h"

#include <climits>
#include <cstdint>
#include <span>
#include <vector>

#include "jpeg/tarsel.h"

namespace image_io {

namespace {

using images::Color_Pixel_Type;
using quadrel::Color_Channels_Type;
using quadrel::Column_Index_Type;
using quadrel::Row_Index_Type;
namespace color = images::color;
namespace greyscale = images::greyscale;
namespace binary = images::binary;

// Instance strings passed to Read_PPM_File, which puts them in the text of its read failures.
constexpr const char* kGreyscale_Instance = "image_io:45";
constexpr const char* kBinary_Instance = "image_io:136";

// Image sizes are Positive: 1 .. 2^31 - 1.
long To_Axis(std::int64_t value) {
  // Zero, negative and over-INT_MAX counts raise here, before any narrowing to long.
  if (value < 1 || value > INT_MAX) {
    throw base::Constraint_Error("image_io: range check failed");
  }
  return static_cast<long>(value);
}

// Size callback for Read_PPM_File. The maximum pixel value is ignored, and Set_Size drops the
// image's old content before allocating the new size.
template <typename Image>
void Set_Size(Image& image, quadrel::Pixel_Value_Type,
              Column_Index_Type columns, Row_Index_Type rows) {
  image.Set_Size(To_Axis(columns), To_Axis(rows));
}

void Set_Grey_Pixel(greyscale::Unbounded_Image& image, Column_Index_Type column,
                    Row_Index_Type row, const Color_Channels_Type& value) {
  // Integer division truncates: channels (10, 20, 31) sum to 61 and store 20.
  image.Set_Pixel(column, row, (value.Red + value.Green + value.Blue) / 3);
}

void Set_Binary_Pixel(binary::Unbounded_Image& image, Column_Index_Type column,
                      Row_Index_Type row, const Color_Channels_Type& value) {
  // Only a full red of 255 sets the pixel; green and blue are ignored, so (254, 255, 255) gives
  // false.
  image.Set_Pixel(column, row, value.Red == 255);
}

Color_Channels_Type Get_Grey_Pixel(const greyscale::Unbounded_Image& image,
                                   Column_Index_Type column,
                                   Row_Index_Type row) {
  // The grey level is repeated in all three channels, so a pixmap written from a greyscale image
  // reads back to the same level.
  const auto level =
      static_cast<quadrel::Pixel_Value_Type>(image.Get_Pixel(column, row));
  return {level, level, level};
}

Color_Channels_Type Get_Binary_Pixel(const binary::Unbounded_Image& image,
                                     Column_Index_Type column,
                                     Row_Index_Type row) {
  // True and false become 255 and 0, which Set_Binary_Pixel maps back to the same values.
  const quadrel::Pixel_Value_Type level =
      image.Get_Pixel(column, row) ? 255 : 0;
  return {level, level, level};
}

// A grey level fills all three channels of its colour pixel.
void Expand_Grey(std::span<const std::uint8_t> grey,
                 std::span<std::uint8_t> colour) {
  // colour must hold three bytes for each grey byte, since the loop is bounded by grey alone; grey
  // 7 becomes 7, 7, 7.
  for (std::size_t column = 0; column < grey.size(); ++column) {
    colour[3 * column] = colour[3 * column + 1] = colour[3 * column + 2] =
        grey[column];
  }
}

// A colour pixel's grey level is the mean of its channels, rounded down.
void Average_Colour(std::span<const std::uint8_t> colour,
                    std::span<std::uint8_t> grey) {
  // The loop is bounded by grey, so colour must supply three bytes per output; (200, 100, 1) sums
  // to 301 and gives 100.
  for (std::size_t column = 0; column < grey.size(); ++column) {
    const int sum =
        colour[3 * column] + colour[3 * column + 1] + colour[3 * column + 2];
    grey[column] = static_cast<std::uint8_t>(sum / 3);
  }
}

// Decodes the file into image, which changes only when all went well; the
// decoder closes itself on every failure. Rows of the image's own kind go
// straight in; rows of the other kind pass through one line and
// convert(line, row).
// The file is named, or open (a descriptor).
template <typename Source, typename Image, typename Convert>
void Read_Jpeg(const Source& file, Image& image, int scale,
               tarsel::Jpeg_Type own_kind, Convert convert,
               tarsel::Orientation* orientation = nullptr) {
  Image local;
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(file, scale);
  const tarsel::Orientation read_orientation = tarsel::Get_Orientation(decoder);
  tarsel::Dimension width = 0;
  tarsel::Dimension height = 0;
  // This initial kind is only a placeholder until Get_Image_Info sets the file's real kind.
  tarsel::Jpeg_Type kind = tarsel::Jpeg_Type::RVB;
  tarsel::Get_Image_Info(decoder, width, height, kind);
  // The picture's size passes through the image's own range checks, so a size the image refuses
  // raises here, before any line is read.
  local.Set_Size(width, height);
  const long rows = local.Rows();
  // When the kinds match, the decoded line has the same layout as a stored row, so it is read in
  // place.
  if (kind == own_kind) {
    for (long row = 1; row <= rows; ++row) {
      tarsel::Read_Next_Line(decoder, local.Mutable_Row_Bytes(row));
    }
  } else {
    // Otherwise one buffer, sized for the file's kind at the image's width, takes each line, and
    // convert rewrites it in the image's layout: one grey byte to three, or three to one.
    std::vector<tarsel::Byte> line(
        tarsel::Get_Line_Size(kind, local.Columns()));
    for (long row = 1; row <= rows; ++row) {
      tarsel::Read_Next_Line(decoder, line);
      convert(line, local.Mutable_Row_Bytes(row));
    }
  }
  // Closing before the move means a failing close also leaves image as it was.
  tarsel::Close_Jpeg(decoder);
  image = std::move(local);
  // The orientation is published only after success, so a failed read leaves the caller's value
  // untouched.
  if (orientation != nullptr) *orientation = read_orientation;
}

}  // namespace

void Read_Jpeg_Image(const std::string& file_name,
                     color::Unbounded_Image& image, int scale) {
  // Three-component files fill colour rows directly; a one-component file's grey bytes are tripled
  // by Expand_Grey.
  Read_Jpeg(file_name, image, scale, tarsel::Jpeg_Type::RVB, &Expand_Grey);
}

void Read_Jpeg_Image(int file_descriptor, color::Unbounded_Image& image,
                     int scale) {
  Read_Jpeg(file_descriptor, image, scale, tarsel::Jpeg_Type::RVB,
            &Expand_Grey);
}

void Read_Jpeg_Image(const std::string& file_name,
                     color::Unbounded_Image& image, int scale,
                     tarsel::Orientation& orientation) {
  Read_Jpeg(file_name, image, scale, tarsel::Jpeg_Type::RVB, &Expand_Grey,
            &orientation);
}

void Read_Jpeg_Image(int file_descriptor, color::Unbounded_Image& image,
                     int scale, tarsel::Orientation& orientation) {
  Read_Jpeg(file_descriptor, image, scale, tarsel::Jpeg_Type::RVB, &Expand_Grey,
            &orientation);
}

void Read_Jpeg_Image(const std::string& file_name,
                     greyscale::Unbounded_Image& image, int scale) {
  // Here grey is the own kind; a three-component file's rows are averaged down by Average_Colour.
  Read_Jpeg(file_name, image, scale, tarsel::Jpeg_Type::Grey, &Average_Colour);
}

void Write_Jpeg_Image(const std::string& file_name,
                      const color::Unbounded_Image& image) {
  // Columns and Rows raise on an empty image before any file is created.
  const long columns = image.Columns();
  const long rows = image.Rows();
  tarsel::Jpeg_File_Encoder encoder =
      tarsel::Create_Jpeg(file_name, columns, rows, tarsel::Jpeg_Type::RVB);
  for (long row = 1; row <= rows; ++row) {
    tarsel::Write_Line(encoder, image.Row_Bytes(row));
  }
  tarsel::Close_Jpeg(encoder);
}

void Write_Jpeg_Image(const std::string& file_name,
                      const greyscale::Unbounded_Image& image) {
  const long columns = image.Columns();
  const long rows = image.Rows();
  tarsel::Jpeg_File_Encoder encoder =
      tarsel::Create_Jpeg(file_name, columns, rows, tarsel::Jpeg_Type::RVB);
  // One reusable three-byte-per-pixel line; each grey row is expanded into it before encoding.
  std::vector<tarsel::Byte> line(
      tarsel::Get_Line_Size(tarsel::Jpeg_Type::RVB, columns));
  for (long row = 1; row <= rows; ++row) {
    Expand_Grey(image.Row_Bytes(row), line);
    tarsel::Write_Line(encoder, line);
  }
  tarsel::Close_Jpeg(encoder);
}

void Read_PPM(const std::string& name, greyscale::Unbounded_Image& image) {
  // The template's size callback and the grey pixel setter let the reader fill the image without
  // knowing its storage.
  quadrel::ppm_io::Read_PPM_File(name, image,
                                 &Set_Size<greyscale::Unbounded_Image>,
                                 &Set_Grey_Pixel, kGreyscale_Instance);
}

void Read_PPM(const std::string& name, binary::Unbounded_Image& image) {
  quadrel::ppm_io::Read_PPM_File(name, image,
                                 &Set_Size<binary::Unbounded_Image>,
                                 &Set_Binary_Pixel, kBinary_Instance);
}

void Write_PPM(const std::string& name,
               quadrel::Pixel_Value_Type max_pixel_value,
               Column_Index_Type columns, Row_Index_Type rows,
               quadrel::ppm_io::Pixel_Value_Storage_Type store_pixel_values_as,
               const greyscale::Unbounded_Image& image) {
  quadrel::ppm_io::Write_PPM_File(name, max_pixel_value, columns, rows,
                                  store_pixel_values_as, image,
                                  &Get_Grey_Pixel);
}

void Write_PPM(const std::string& name,
               quadrel::Pixel_Value_Type max_pixel_value,
               Column_Index_Type columns, Row_Index_Type rows,
               quadrel::ppm_io::Pixel_Value_Storage_Type store_pixel_values_as,
               const binary::Unbounded_Image& image) {
  quadrel::ppm_io::Write_PPM_File(name, max_pixel_value, columns, rows,
                                  store_pixel_values_as, image,
                                  &Get_Binary_Pixel);
}

void Read_Image(const std::string& file_name,
                greyscale::Unbounded_Image& image) {
  Read_PPM(file_name, image);
}

void Read_Image(const std::string& file_name, binary::Unbounded_Image& image) {
  Read_PPM(file_name, image);
}

void Write_Image(const std::string& file_name,
                 const greyscale::Unbounded_Image& image) {
  // A fixed maximum of 255 with ASCII storage matches the 0 to 255 range of grey and binary
  // levels.
  Write_PPM(file_name, 255, image.Columns(), image.Rows(),
            quadrel::ppm_io::Pixel_Value_Storage_Type::ASCII_Data, image);
}

void Write_Image(const std::string& file_name,
                 const binary::Unbounded_Image& image) {
  Write_PPM(file_name, 255, image.Columns(), image.Rows(),
            quadrel::ppm_io::Pixel_Value_Storage_Type::ASCII_Data, image);
}

}  // namespace image_io
