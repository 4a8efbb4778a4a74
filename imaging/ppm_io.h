#ifndef IMAGING_PPM_IO_H_
#define IMAGING_PPM_IO_H_

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "imaging/quadrel.h"

// Colour portable pixmaps: "P3" (decimal samples) and "P6" (one byte a
// sample), read and written through caller-supplied pixel adapters so the
// library knows nothing of any image type. Line ends written are LF then
// CR. No shared state; every call opens its own file. Thread-safe.
namespace quadrel::ppm_io {

enum class Pixel_Value_Storage_Type : std::uint8_t {
  ASCII_Data,  // "P3"
  Raw_Bits,    // "P6"
};

inline constexpr std::string_view ASCII_PPM_Magic_String = "P3";
inline constexpr std::string_view Raw_Bits_PPM_Magic_String = "P6";
inline constexpr std::string_view End_Of_Line = "\n\r";

using Unsigned_Byte = std::uint8_t;
using quadrel::File_Format_Protocol_Violation_Error;

// The magic is neither "P3" nor "P6", or reading a pixmap failed.
BASE_DECLARE_EXCEPTION(Not_A_PPM_File_Error,
                       "QUADREL.PPM_IO.NOT_A_PPM_FILE_ERROR");

// A binary file read or written byte by byte with a 1-based index of the
// next byte. Owns its stdio handle; move-only. One thread only.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Raise Name_Error for a missing file or directory, Use_Error otherwise.
  static File Open_For_Reading(const std::string& name);
  static File Create(const std::string& name);

  bool Is_Open() const { return file_ != nullptr; }
  // Next byte; End_Error at the end of the file.
  char Read_Char();
  // Next byte into character, or false at the end of the file.
  bool Read_Char_Or_End(char& character);
  void Write(std::string_view bytes);  // Device_Error when it fails
  std::int64_t Index() const { return index_; }
  void Set_Index(std::int64_t index);
  std::int64_t Size() const;  // bytes in the file
  // Device_Error when buffered bytes cannot be written.
  void Close();

 private:
  explicit File(std::FILE* file) : file_(file) {}
  void Check_Open() const;  // Status_Error when closed
  std::FILE* file_ = nullptr;
  std::int64_t index_ = 1;
};

bool Is_Whitespace(char character);  // HT, LF, CR or blank

// True when the first two bytes are "P3" or "P6"; a failure to open passes
// on, any later failure gives false.
bool Is_A_PPM_File(const std::string& name);

// Opens name and reads its header, leaving file at the first sample.
// Raises Not_A_PPM_File_Error ("quadrel-ppm_io:442") for another magic,
// End_Error, Data_Error or base::Constraint_Error for a bad header; the
// file is closed on every failure.
void Open_File_And_Read_Header(const std::string& name, File& file,
                               Column_Index_Type& columns, Row_Index_Type& rows,
                               Pixel_Value_Type& max_color_value,
                               Pixel_Value_Storage_Type& pixel_data_is);

// Creates (or replaces) name and writes the header; the file is left open
// after it.
File Create_PPM_File_And_Header(const std::string& name,
                                Pixel_Value_Type max_pixel_value,
                                Column_Index_Type columns, Row_Index_Type rows,
                                Pixel_Value_Storage_Type store_pixel_values_as);

// Leaves file at the next byte that is neither whitespace nor inside a "#"
// comment (which runs to the next LF or CR). End_Error at the end.
void Skip_Whitespace_And_Comments(File& file);
// Consumes one byte, whatever it is.
void Read_Single_Whitespace(File& file);

// Decimal integer readers: whitespace (no comments), then an optional sign
// and digits; the byte after the digits is not consumed. Data_Error (index
// back where the read began) when the text does not start with a digit or
// sign; base::Constraint_Error for a value out of range (1 .. 2^32 for
// sizes, 0 .. 255 for samples) or a lone sign.
void Read_ASCII_Column_From_Stream(File& file, Column_Index_Type& item);
void Read_ASCII_Row_From_Stream(File& file, Row_Index_Type& item);
void Read_ASCII_Pixel_Value_From_Stream(File& file, Pixel_Value_Type& item);

namespace detail {
// Raises End_Error when the bytes left cannot hold columns x rows pixels,
// so that a tiny file cannot make the reader allocate a huge image.
void Check_Room_For_Samples(const File& file, Column_Index_Type columns,
                            Row_Index_Type rows, Pixel_Value_Storage_Type kind);
Color_Channels_Type Read_Pixel(File& file, Pixel_Value_Storage_Type kind);
void Write_Pixel(File& file, const Color_Channels_Type& pixel,
                 Pixel_Value_Storage_Type kind);
// Writes the failure's name and, while stack names are on
// (base::Set_Stack_Names), its symbolic call stack to standard output.
void Report_Failure(const std::exception_ptr& error);
}  // namespace detail

// Reads the whole file into image through the adapters
//   Set_Size(image, Max_Color, Columns, Rows) and
//   Set_Pixel(image, Column, Row, Color_Channels_Type).
// Every failure is written to standard output (name and call stack) and
// becomes Not_A_PPM_File_Error with the message
// "quadrel-ppm_io:604 instantiated at " + instantiated_at. image keeps what
// Set_Size and the pixels read so far gave it.
template <typename Image, typename Set_Size_Fn, typename Set_Pixel_Fn>
void Read_PPM_File(const std::string& name, Image& image, Set_Size_Fn set_size,
                   Set_Pixel_Fn set_pixel, const char* instantiated_at) {
  File file;
  try {
    Column_Index_Type columns = 0;
    Row_Index_Type rows = 0;
    Pixel_Value_Type max_value = 0;
    Pixel_Value_Storage_Type kind = Pixel_Value_Storage_Type::ASCII_Data;
    Open_File_And_Read_Header(name, file, columns, rows, max_value, kind);
    detail::Check_Room_For_Samples(file, columns, rows, kind);
    set_size(image, max_value, columns, rows);
    for (Row_Index_Type row = 1; row <= rows; ++row) {
      for (Column_Index_Type c = 1; c <= columns; ++c) {
        set_pixel(image, c, row, detail::Read_Pixel(file, kind));
      }
    }
    file.Close();
  } catch (...) {
    detail::Report_Failure(std::current_exception());
    file = File();
    throw Not_A_PPM_File_Error(
        std::string("quadrel-ppm_io:604 instantiated at ") + instantiated_at);
  }
}

// Writes image as a complete file, rows top to bottom, fetching each pixel
// with Get_Pixel(image, Column, Row) -> Color_Channels_Type. Samples above
// Max_Pixel_Value are written as they are. A failure closes the file and
// passes on unchanged.
template <typename Image, typename Get_Pixel_Fn>
void Write_PPM_File(const std::string& name, Pixel_Value_Type max_pixel_value,
                    Column_Index_Type columns, Row_Index_Type rows,
                    Pixel_Value_Storage_Type store_pixel_values_as,
                    const Image& image, Get_Pixel_Fn get_pixel) {
  File file = Create_PPM_File_And_Header(name, max_pixel_value, columns, rows,
                                         store_pixel_values_as);
  for (Row_Index_Type row = 1; row <= rows; ++row) {
    for (Column_Index_Type c = 1; c <= columns; ++c) {
      detail::Write_Pixel(file, get_pixel(image, c, row),
                          store_pixel_values_as);
    }
  }
  file.Close();
}

}  // namespace quadrel::ppm_io

#endif  // IMAGING_PPM_IO_H_
