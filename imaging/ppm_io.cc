/*
 * Reads and writes colour pixmaps through a move-only File that wraps a stdio handle and keeps a
 * 1-based index of the next byte. The header is read from one File in a fixed order: the two-byte
 * magic, then width, height and maximum sample, each after skipped whitespace and comments, then
 * one separator byte, which leaves the index at the first sample. Read_Integer_Text and Convert
 * back the decimal readers, and Check_Room_For_Samples compares the header's size with the bytes
 * left before any pixel is read. Failures are raised as the quadrel exceptions,
 * Not_A_PPM_File_Error or base::Constraint_Error.
 */
#include "imaging/ppm_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace quadrel::ppm_io {

namespace {

// Data_Error messages that say which header reader failed: the column count, the row count or a
// sample value.
constexpr const char* kColumn_Reader =
    "quadrel-ppm_io:305 instantiated at quadrel-ppm_io:365";
constexpr const char* kRow_Reader =
    "quadrel-ppm_io:305 instantiated at quadrel-ppm_io:368";
constexpr const char* kPixel_Reader =
    "quadrel-ppm_io:305 instantiated at quadrel-ppm_io:372";

[[noreturn]] void Raise_Constraint(const char* what) {
  throw base::Constraint_Error(std::string("quadrel-ppm_io: ") + what);
}

// Maps an errno value to an exception type: a missing file or directory, or an overlong name,
// gives Name_Error and every other code gives Use_Error. The text joins the name with the system's
// message for the code.
[[noreturn]] void Raise_Open_Failure(const std::string& name, int error) {
  std::string text = name + ": " + std::generic_category().message(error);
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
    throw Name_Error(text);
  }
  throw Use_Error(text);
}

bool Is_Digit(char character) { return character >= '0' && character <= '9'; }

// Reads a sign and the digits that follow; the byte after them is left
// unread. Data_Error puts the index back where the read began.
std::string Read_Integer_Text(File& file, const char* message) {
  const std::int64_t start = file.Index();
  char character = file.Read_Char();
  while (Is_Whitespace(character)) character = file.Read_Char();
  if (!Is_Digit(character) && character != '+' && character != '-') {
    // Restoring the index lets the caller read again from the same place, including any whitespace
    // consumed so far.
    file.Set_Index(start);
    throw Data_Error(message);
  }
  // The first digit or sign has just been consumed, so it sits one byte before the index.
  const std::int64_t text_start = file.Index() - 1;
  std::string text(1, character);
  char next = 0;
  while (file.Read_Char_Or_End(next) && Is_Digit(next)) text += next;
  // The loop also consumed the byte after the digits, unless it hit the end, so the index is set
  // back to just past the digits. For "  12x" read from index 5, '1' is at 7, so text_start is 7
  // and text is "12", and the index returns to 9, the 'x'.
  file.Set_Index(text_start + static_cast<std::int64_t>(text.size()));
  return text;
}

// Digits with an optional sign as a signed value; base::Constraint_Error for
// a lone sign, a minus where none is allowed, or a magnitude above limit
// (checked digit by digit, so no text can overflow).
std::int64_t Convert(const std::string& text, bool allow_minus,
                     std::int64_t limit) {
  std::size_t k = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    k = 1;
  }
  // A lone "+" or "-" leaves no digits to convert.
  if (k == text.size()) Raise_Constraint("bad integer");
  if (negative && !allow_minus) Raise_Constraint("range check failed");
  std::int64_t value = 0;
  for (; k < text.size(); ++k) {
    value = value * 10 + (text[k] - '0');
    // Checking after each digit keeps value at most limit x 10 + 9, far inside int64. With limit
    // 255, "+300" stops at 300 after its third digit.
    if (value > limit) Raise_Constraint("range check failed");
  }
  return negative ? -value : value;
}

// The result is a leading blank, then the decimal text: 640 gives " 640". The header and the ASCII
// samples rely on that blank as their separator.
std::string Image(std::int64_t value) {
  std::string text(1, ' ');
  text += std::to_string(value);
  return text;
}

void Check_Axis(std::int64_t value) {
  if (value < 1 || value > kMax_Axis) Raise_Constraint("range check failed");
}

}  // namespace

// The moved-from File loses its handle, so only one destructor closes it.
File::File(File&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), index_(other.index_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle being replaced is closed before the other's is taken.
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

File::~File() {
  if (file_ != nullptr) std::fclose(file_);
}

File File::Open_For_Reading(const std::string& name) {
  // c_str() would cut a name with an embedded NUL short, so such a name is reported as not found
  // instead of opening a different path.
  if (name.find('\0') != std::string::npos) Raise_Open_Failure(name, ENOENT);
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (file == nullptr) Raise_Open_Failure(name, errno);
  return File(file);
}

File File::Create(const std::string& name) {
  if (name.find('\0') != std::string::npos) Raise_Open_Failure(name, ENOENT);
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) Raise_Open_Failure(name, errno);
  return File(file);
}

void File::Check_Open() const {
  if (file_ == nullptr) throw Status_Error("quadrel-ppm_io: file not open");
}

bool File::Read_Char_Or_End(char& character) {
  Check_Open();
  const int next_byte = std::getc(file_);
  // getc returns EOF both at the end and on a read error, and ferror tells the two apart. The
  // index advances only when a real byte arrives.
  if (next_byte == EOF) {
    if (std::ferror(file_)) throw Device_Error("quadrel-ppm_io: read failed");
    return false;
  }
  ++index_;
  character = static_cast<char>(next_byte);
  return true;
}

char File::Read_Char() {
  char character = 0;
  if (!Read_Char_Or_End(character))
    throw End_Error("quadrel-ppm_io: end of file");
  return character;
}

void File::Write(std::string_view bytes) {
  Check_Open();
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    throw Device_Error("quadrel-ppm_io: write failed");
  }
  index_ += static_cast<std::int64_t>(bytes.size());
}

void File::Set_Index(std::int64_t index) {
  Check_Open();
  // Index n maps to byte offset n - 1, and index 1 is the first byte.
  if (index < 1 ||
      std::fseek(file_, static_cast<long>(index - 1), SEEK_SET) != 0) {
    throw Use_Error("quadrel-ppm_io: cannot set the index");
  }
  index_ = index;
}

std::int64_t File::Size() const {
  Check_Open();
  struct stat info {};
  if (::fstat(::fileno(file_), &info) != 0) {
    throw Use_Error("quadrel-ppm_io: cannot size the file");
  }
  return static_cast<std::int64_t>(info.st_size);
}

void File::Close() {
  Check_Open();
  // file_ is cleared before fclose reports, so even a failing close leaves the File closed, and
  // the destructor never closes the handle again.
  const int status = std::fclose(std::exchange(file_, nullptr));
  if (status != 0) throw Device_Error("quadrel-ppm_io: close failed");
}

bool Is_Whitespace(char character) {
  return character == '\t' || character == '\n' || character == '\r' ||
         character == ' ';
}

bool Is_A_PPM_File(const std::string& name) {
  // Opening happens outside the try, so open failures reach the caller. A file of fewer than two
  // bytes raises End_Error inside the try and gives false, and the destructor closes the handle on
  // that path.
  File file = File::Open_For_Reading(name);
  try {
    const char first = file.Read_Char();
    const char second = file.Read_Char();
    file.Close();
    return first == 'P' && (second == '3' || second == '6');
  } catch (...) {
    return false;
  }
}

void Skip_Whitespace_And_Comments(File& file) {
  bool in_comment = false;
  for (;;) {
    const char character = file.Read_Char();
    if (in_comment) {
      if (character == '\n' || character == '\r') in_comment = false;
    } else if (character == '#') {
      in_comment = true;
    } else if (!Is_Whitespace(character)) {
      break;
    }
  }
  // The loop consumed the byte that ended the skip, and stepping back one leaves it as the next
  // byte.
  file.Set_Index(file.Index() - 1);
}

// This consumes the one byte between the maximum sample and the samples. In P6 the next byte is
// raw data even when its value looks like whitespace.
void Read_Single_Whitespace(File& file) { file.Read_Char(); }

// An image size along one axis; reader names the reading for its errors.
std::int64_t Read_ASCII_Axis(File& file, const char* reader) {
  // Convert lets a minus through here and Check_Axis then rejects it, so "-5" gives a range error
  // rather than Data_Error.
  const std::int64_t number =
      Convert(Read_Integer_Text(file, reader), true, kMax_Axis);
  Check_Axis(number);
  return number;
}

void Read_ASCII_Column_From_Stream(File& file, Column_Index_Type& item) {
  item = Read_ASCII_Axis(file, kColumn_Reader);
}

void Read_ASCII_Row_From_Stream(File& file, Row_Index_Type& item) {
  item = Read_ASCII_Axis(file, kRow_Reader);
}

void Read_ASCII_Pixel_Value_From_Stream(File& file, Pixel_Value_Type& item) {
  const std::int64_t number =
      Convert(Read_Integer_Text(file, kPixel_Reader), false, 255);
  item = static_cast<Pixel_Value_Type>(number);
}

void Open_File_And_Read_Header(const std::string& name, File& file,
                               Column_Index_Type& columns, Row_Index_Type& rows,
                               Pixel_Value_Type& max_color_value,
                               Pixel_Value_Storage_Type& pixel_data_is) {
  file = File::Open_For_Reading(name);
  try {
    const char first = file.Read_Char();
    const char second = file.Read_Char();
    if (first == 'P' && second == '3') {
      pixel_data_is = Pixel_Value_Storage_Type::ASCII_Data;
    } else if (first == 'P' && second == '6') {
      pixel_data_is = Pixel_Value_Storage_Type::Raw_Bits;
    } else {
      throw Not_A_PPM_File_Error("quadrel-ppm_io:442");
    }
    // Read_Integer_Text skips only whitespace, so this call comes before each number to pass
    // comments as well.
    Skip_Whitespace_And_Comments(file);
    Read_ASCII_Column_From_Stream(file, columns);
    Skip_Whitespace_And_Comments(file);
    Read_ASCII_Row_From_Stream(file, rows);
    Skip_Whitespace_And_Comments(file);
    Read_ASCII_Pixel_Value_From_Stream(file, max_color_value);
    Read_Single_Whitespace(file);
  } catch (...) {
    // Move-assigning an empty File closes the handle, so the caller is never left holding a
    // half-read file.
    file = File();
    throw;
  }
}

File Create_PPM_File_And_Header(
    const std::string& name, Pixel_Value_Type max_pixel_value,
    Column_Index_Type columns, Row_Index_Type rows,
    Pixel_Value_Storage_Type store_pixel_values_as) {
  // Sizes are checked before the file is created, so a bad size leaves no file behind.
  Check_Axis(columns);
  Check_Axis(rows);
  const std::string eol(End_Of_Line);
  std::string header(store_pixel_values_as ==
                             Pixel_Value_Storage_Type::ASCII_Data
                         ? ASCII_PPM_Magic_String
                         : Raw_Bits_PPM_Magic_String);
  header += eol;
  header += "# Width" + eol + Image(columns) + eol;
  header += "# Height" + eol + Image(rows) + eol;
  header += "# Max color component value" + eol + Image(max_pixel_value);
  // Each header line ends with LF then CR. The reader ends a comment at the LF and skips the
  // following CR as whitespace. The last line ends with a lone LF because the reader consumes
  // exactly one byte after the maximum, so a CR there would be read as sample data. A raw 2 x 3
  // image with maximum 255 gets the lines "P6", "# Width", " 2", "# Height", " 3", "# Max color
  // component value" and " 255".
  header += '\n';
  File file = File::Create(name);
  file.Write(header);
  return file;
}

namespace detail {

void Check_Room_For_Samples(const File& file, Column_Index_Type columns,
                            Row_Index_Type rows,
                            Pixel_Value_Storage_Type kind) {
  // Raw: three bytes a pixel. ASCII: a digit a sample and a separator
  // between samples.
  const bool raw = kind == Pixel_Value_Storage_Type::Raw_Bits;
  const std::int64_t per_pixel = raw ? 3 : 6;
  // This counts the bytes from the current index to the end. ASCII gets one more because the last
  // sample needs no separator after it.
  const std::int64_t room = file.Size() - (file.Index() - 1) + (raw ? 0 : 1);
  // Dividing instead of multiplying rows x columns x per_pixel keeps the test within int64 for
  // sizes up to 2^32. A raw 10 x 4 image with 100 bytes left gives 100 / 30 = 3, fewer than 4
  // rows, so End_Error.
  if (room < 0 || rows > room / (columns * per_pixel)) {
    throw End_Error("quadrel-ppm_io: the file is too short for its size");
  }
}

Color_Channels_Type Read_Pixel(File& file, Pixel_Value_Storage_Type kind) {
  Color_Channels_Type channels{};
  if (kind == Pixel_Value_Storage_Type::ASCII_Data) {
    Read_ASCII_Pixel_Value_From_Stream(file, channels.Red);
    Read_ASCII_Pixel_Value_From_Stream(file, channels.Green);
    Read_ASCII_Pixel_Value_From_Stream(file, channels.Blue);
  } else {
    // Each raw byte is one sample, and the conversion to an unsigned byte is modulo 256, so bytes
    // above 127 still come out as 128 .. 255.
    channels.Red = static_cast<Pixel_Value_Type>(file.Read_Char());
    channels.Green = static_cast<Pixel_Value_Type>(file.Read_Char());
    channels.Blue = static_cast<Pixel_Value_Type>(file.Read_Char());
  }
  return channels;
}

void Write_Pixel(File& file, const Color_Channels_Type& pixel,
                 Pixel_Value_Storage_Type kind) {
  if (kind == Pixel_Value_Storage_Type::ASCII_Data) {
    // Each sample brings its own leading blank from Image, so red 12, green 34 and blue 56 give "
    // 12  34  56   " followed by LF CR.
    std::string line = Image(pixel.Red) + " " + Image(pixel.Green) + " " +
                       Image(pixel.Blue) + "   ";
    line += End_Of_Line;
    file.Write(line);
  } else {
    const char bytes[3] = {static_cast<char>(pixel.Red),
                           static_cast<char>(pixel.Green),
                           static_cast<char>(pixel.Blue)};
    file.Write(std::string_view(bytes, 3));
  }
}

void Report_Failure(const std::exception_ptr& error) {
  // The report's name and its stack are written, each ending in a newline, then stdout is flushed
  // so the text is out before Read_PPM_File raises its own error.
  const base::Report report = base::Describe(error, base::Stack_Text::kFull);
  const std::string text = report.name + "\n" + report.stack + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace detail

}  // namespace quadrel::ppm_io
