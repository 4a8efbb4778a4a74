#include "imaging/image_io.h"

#include <climits>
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

constexpr const char* kGreyscale_Instance = "image_io:45";
constexpr const char* kBinary_Instance = "image_io:136";

// Image sizes are Positive: 1 .. 2^31 - 1.
long To_Axis(std::int64_t value) {
  if (value < 1 || value > INT_MAX) {
    throw base::Constraint_Error("image_io: range check failed");
  }
  return static_cast<long>(value);
}

template <typename Image>
void Set_Size(Image& The_Image, quadrel::Pixel_Value_Type,
              Column_Index_Type Columns, Row_Index_Type Rows) {
  The_Image.Set_Size(To_Axis(Columns), To_Axis(Rows));
}

void Set_Grey_Pixel(greyscale::Unbounded_Image& Img, Column_Index_Type Column,
                    Row_Index_Type Row, const Color_Channels_Type& Value) {
  Img.Set_Pixel(Column, Row, (Value.Red + Value.Green + Value.Blue) / 3);
}

void Set_Binary_Pixel(binary::Unbounded_Image& Img, Column_Index_Type Column,
                      Row_Index_Type Row, const Color_Channels_Type& Value) {
  Img.Set_Pixel(Column, Row, Value.Red == 255);
}

Color_Channels_Type Get_Grey_Pixel(const greyscale::Unbounded_Image& Img,
                                   Column_Index_Type Column,
                                   Row_Index_Type Row) {
  const auto v =
      static_cast<quadrel::Pixel_Value_Type>(Img.Get_Pixel(Column, Row));
  return {v, v, v};
}

Color_Channels_Type Get_Binary_Pixel(const binary::Unbounded_Image& Img,
                                     Column_Index_Type Column,
                                     Row_Index_Type Row) {
  const quadrel::Pixel_Value_Type v = Img.Get_Pixel(Column, Row) ? 255 : 0;
  return {v, v, v};
}

// Opens the decoder and sizes the local image; the decoder closes itself
// on every failure.
template <typename Image>
tarsel::Jpeg_Decoder Open(const std::string& filename, int scale, Image& local,
                          tarsel::Jpeg_Type& kind) {
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(filename, scale);
  tarsel::Dimension width = 0;
  tarsel::Dimension height = 0;
  tarsel::Get_Image_Info(decoder, width, height, kind);
  local.Set_Size(width, height);
  return decoder;
}

}  // namespace

void Read_Jpeg_Image(const std::string& Filename, color::Unbounded_Image& Img,
                     int Scale) {
  color::Unbounded_Image local;
  tarsel::Jpeg_Type kind = tarsel::Jpeg_Type::RVB;
  tarsel::Jpeg_Decoder decoder = Open(Filename, Scale, local, kind);
  const long rows = local.Rows();
  if (kind == tarsel::Jpeg_Type::RVB) {
    // Colour rows have the image's own byte layout: one copy straight in.
    for (long r = 1; r <= rows; ++r) {
      tarsel::Read_Next_Line(decoder, local.Mutable_Row_Bytes(r));
    }
  } else {
    std::vector<tarsel::Byte> line(static_cast<std::size_t>(local.Columns()));
    for (long r = 1; r <= rows; ++r) {
      tarsel::Read_Next_Line(decoder, line);
      std::span<std::uint8_t> out = local.Mutable_Row_Bytes(r);
      for (std::size_t c = 0; c < line.size(); ++c) {
        out[3 * c] = out[3 * c + 1] = out[3 * c + 2] = line[c];
      }
    }
  }
  tarsel::Close_Jpeg(decoder);
  Img = std::move(local);
}

void Read_Jpeg_Image(const std::string& Filename,
                     greyscale::Unbounded_Image& Img, int Scale) {
  greyscale::Unbounded_Image local;
  tarsel::Jpeg_Type kind = tarsel::Jpeg_Type::RVB;
  tarsel::Jpeg_Decoder decoder = Open(Filename, Scale, local, kind);
  const long rows = local.Rows();
  if (kind == tarsel::Jpeg_Type::Grey) {
    for (long r = 1; r <= rows; ++r) {
      tarsel::Read_Next_Line(decoder, local.Mutable_Row_Bytes(r));
    }
  } else {
    std::vector<tarsel::Byte> line(
        tarsel::Get_Line_Size(tarsel::Jpeg_Type::RVB, local.Columns()));
    for (long r = 1; r <= rows; ++r) {
      tarsel::Read_Next_Line(decoder, line);
      std::span<std::uint8_t> out = local.Mutable_Row_Bytes(r);
      for (std::size_t c = 0; c < out.size(); ++c) {
        const int sum = line[3 * c] + line[3 * c + 1] + line[3 * c + 2];
        out[c] = static_cast<std::uint8_t>(sum / 3);
      }
    }
  }
  tarsel::Close_Jpeg(decoder);
  Img = std::move(local);
}

void Write_Jpeg_Image(const std::string& Filename,
                      const color::Unbounded_Image& Img) {
  const long columns = Img.Columns();
  const long rows = Img.Rows();
  tarsel::Jpeg_File_Encoder encoder =
      tarsel::Create_Jpeg(Filename, columns, rows, tarsel::Jpeg_Type::RVB);
  for (long r = 1; r <= rows; ++r) {
    tarsel::Write_Line(encoder, Img.Row_Bytes(r));
  }
  tarsel::Close_Jpeg(encoder);
}

void Write_Jpeg_Image(const std::string& Filename,
                      const greyscale::Unbounded_Image& Img) {
  const long columns = Img.Columns();
  const long rows = Img.Rows();
  tarsel::Jpeg_File_Encoder encoder =
      tarsel::Create_Jpeg(Filename, columns, rows, tarsel::Jpeg_Type::RVB);
  std::vector<tarsel::Byte> line(
      tarsel::Get_Line_Size(tarsel::Jpeg_Type::RVB, columns));
  for (long r = 1; r <= rows; ++r) {
    std::span<const std::uint8_t> in = Img.Row_Bytes(r);
    for (std::size_t c = 0; c < in.size(); ++c) {
      line[3 * c] = line[3 * c + 1] = line[3 * c + 2] = in[c];
    }
    tarsel::Write_Line(encoder, line);
  }
  tarsel::Close_Jpeg(encoder);
}

void Read_PPM(const std::string& Name, greyscale::Unbounded_Image& Image) {
  quadrel::ppm_io::Read_PPM_File(Name, Image,
                                 &Set_Size<greyscale::Unbounded_Image>,
                                 &Set_Grey_Pixel, kGreyscale_Instance);
}

void Read_PPM(const std::string& Name, binary::Unbounded_Image& Image) {
  quadrel::ppm_io::Read_PPM_File(Name, Image,
                                 &Set_Size<binary::Unbounded_Image>,
                                 &Set_Binary_Pixel, kBinary_Instance);
}

void Write_PPM(const std::string& Name,
               quadrel::Pixel_Value_Type Max_Pixel_Value,
               Column_Index_Type Columns, Row_Index_Type Rows,
               quadrel::ppm_io::Pixel_Value_Storage_Type Store_Pixel_Values_As,
               const greyscale::Unbounded_Image& Image) {
  quadrel::ppm_io::Write_PPM_File(Name, Max_Pixel_Value, Columns, Rows,
                                  Store_Pixel_Values_As, Image,
                                  &Get_Grey_Pixel);
}

void Write_PPM(const std::string& Name,
               quadrel::Pixel_Value_Type Max_Pixel_Value,
               Column_Index_Type Columns, Row_Index_Type Rows,
               quadrel::ppm_io::Pixel_Value_Storage_Type Store_Pixel_Values_As,
               const binary::Unbounded_Image& Image) {
  quadrel::ppm_io::Write_PPM_File(Name, Max_Pixel_Value, Columns, Rows,
                                  Store_Pixel_Values_As, Image,
                                  &Get_Binary_Pixel);
}

void Read_Image(const std::string& Filename, greyscale::Unbounded_Image& Img) {
  Read_PPM(Filename, Img);
}

void Read_Image(const std::string& Filename, binary::Unbounded_Image& Img) {
  Read_PPM(Filename, Img);
}

void Write_Image(const std::string& Filename,
                 const greyscale::Unbounded_Image& Img) {
  Write_PPM(Filename, 255, Img.Columns(), Img.Rows(),
            quadrel::ppm_io::Pixel_Value_Storage_Type::ASCII_Data, Img);
}

void Write_Image(const std::string& Filename,
                 const binary::Unbounded_Image& Img) {
  Write_PPM(Filename, 255, Img.Columns(), Img.Rows(),
            quadrel::ppm_io::Pixel_Value_Storage_Type::ASCII_Data, Img);
}

}  // namespace image_io
