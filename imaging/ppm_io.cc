#include "imaging/ppm_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace quadrel::ppm_io {

namespace {

constexpr const char* kColumn_Reader =
    "quadrel-ppm_io:305 instantiated at quadrel-ppm_io:365";
constexpr const char* kRow_Reader =
    "quadrel-ppm_io:305 instantiated at quadrel-ppm_io:368";
constexpr const char* kPixel_Reader =
    "quadrel-ppm_io:305 instantiated at quadrel-ppm_io:372";

[[noreturn]] void Raise_Constraint(const char* what) {
  throw base::Constraint_Error(std::string("quadrel-ppm_io: ") + what);
}

[[noreturn]] void Raise_Open_Failure(const std::string& name, int error) {
  std::string text = name + ": " + std::generic_category().message(error);
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
    throw Name_Error(text);
  }
  throw Use_Error(text);
}

bool Is_Digit(char c) { return c >= '0' && c <= '9'; }

// Reads a sign and the digits that follow; the byte after them is left
// unread. Data_Error puts the index back where the read began.
std::string Read_Integer_Text(File& f, const char* message) {
  const std::int64_t start = f.Index();
  char c = f.Read_Char();
  while (Is_Whitespace(c)) c = f.Read_Char();
  if (!Is_Digit(c) && c != '+' && c != '-') {
    f.Set_Index(start);
    throw Data_Error(message);
  }
  const std::int64_t text_start = f.Index() - 1;
  std::string text(1, c);
  char next = 0;
  while (f.Read_Char_Or_End(next) && Is_Digit(next)) text += next;
  f.Set_Index(text_start + static_cast<std::int64_t>(text.size()));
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
  if (k == text.size()) Raise_Constraint("bad integer");
  if (negative && !allow_minus) Raise_Constraint("range check failed");
  std::int64_t value = 0;
  for (; k < text.size(); ++k) {
    value = value * 10 + (text[k] - '0');
    if (value > limit) Raise_Constraint("range check failed");
  }
  return negative ? -value : value;
}

std::string Image(std::int64_t value) {
  std::string text(1, ' ');
  text += std::to_string(value);
  return text;
}

void Check_Axis(std::int64_t value) {
  if (value < 1 || value > kMax_Axis) Raise_Constraint("range check failed");
}

}  // namespace

File::File(File&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), index_(other.index_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

File::~File() {
  if (file_ != nullptr) std::fclose(file_);
}

File File::Open_For_Reading(const std::string& Name) {
  if (Name.find('\0') != std::string::npos) Raise_Open_Failure(Name, ENOENT);
  std::FILE* f = std::fopen(Name.c_str(), "rb");
  if (f == nullptr) Raise_Open_Failure(Name, errno);
  return File(f);
}

File File::Create(const std::string& Name) {
  if (Name.find('\0') != std::string::npos) Raise_Open_Failure(Name, ENOENT);
  std::FILE* f = std::fopen(Name.c_str(), "wb");
  if (f == nullptr) Raise_Open_Failure(Name, errno);
  return File(f);
}

void File::Check_Open() const {
  if (file_ == nullptr) throw Status_Error("quadrel-ppm_io: file not open");
}

bool File::Read_Char_Or_End(char& C) {
  Check_Open();
  const int c = std::getc(file_);
  if (c == EOF) {
    if (std::ferror(file_)) throw Device_Error("quadrel-ppm_io: read failed");
    return false;
  }
  ++index_;
  C = static_cast<char>(c);
  return true;
}

char File::Read_Char() {
  char c = 0;
  if (!Read_Char_Or_End(c)) throw End_Error("quadrel-ppm_io: end of file");
  return c;
}

void File::Write(std::string_view Bytes) {
  Check_Open();
  if (std::fwrite(Bytes.data(), 1, Bytes.size(), file_) != Bytes.size()) {
    throw Device_Error("quadrel-ppm_io: write failed");
  }
  index_ += static_cast<std::int64_t>(Bytes.size());
}

void File::Set_Index(std::int64_t Index) {
  Check_Open();
  if (Index < 1 ||
      std::fseek(file_, static_cast<long>(Index - 1), SEEK_SET) != 0) {
    throw Use_Error("quadrel-ppm_io: cannot set the index");
  }
  index_ = Index;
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
  const int status = std::fclose(std::exchange(file_, nullptr));
  if (status != 0) throw Device_Error("quadrel-ppm_io: close failed");
}

bool Is_Whitespace(char Char) {
  return Char == '\t' || Char == '\n' || Char == '\r' || Char == ' ';
}

bool Is_A_PPM_File(const std::string& Name) {
  File f = File::Open_For_Reading(Name);
  try {
    const char a = f.Read_Char();
    const char b = f.Read_Char();
    f.Close();
    return a == 'P' && (b == '3' || b == '6');
  } catch (...) {
    return false;
  }
}

void Skip_Whitespace_And_Comments(File& F) {
  bool in_comment = false;
  for (;;) {
    const char c = F.Read_Char();
    if (in_comment) {
      if (c == '\n' || c == '\r') in_comment = false;
    } else if (c == '#') {
      in_comment = true;
    } else if (!Is_Whitespace(c)) {
      break;
    }
  }
  F.Set_Index(F.Index() - 1);
}

void Read_Single_Whitespace(File& F) { F.Read_Char(); }

void Read_ASCII_Column_From_Stream(File& F, Column_Index_Type& Item) {
  const std::int64_t v =
      Convert(Read_Integer_Text(F, kColumn_Reader), true, kMax_Axis);
  Check_Axis(v);
  Item = v;
}

void Read_ASCII_Row_From_Stream(File& F, Row_Index_Type& Item) {
  const std::int64_t v =
      Convert(Read_Integer_Text(F, kRow_Reader), true, kMax_Axis);
  Check_Axis(v);
  Item = v;
}

void Read_ASCII_Pixel_Value_From_Stream(File& F, Pixel_Value_Type& Item) {
  const std::int64_t v =
      Convert(Read_Integer_Text(F, kPixel_Reader), false, 255);
  Item = static_cast<Pixel_Value_Type>(v);
}

void Open_File_And_Read_Header(const std::string& Name, File& F,
                               Column_Index_Type& Columns, Row_Index_Type& Rows,
                               Pixel_Value_Type& Max_Color_Value,
                               Pixel_Value_Storage_Type& Pixel_Data_Is) {
  F = File::Open_For_Reading(Name);
  try {
    const char a = F.Read_Char();
    const char b = F.Read_Char();
    if (a == 'P' && b == '3') {
      Pixel_Data_Is = Pixel_Value_Storage_Type::ASCII_Data;
    } else if (a == 'P' && b == '6') {
      Pixel_Data_Is = Pixel_Value_Storage_Type::Raw_Bits;
    } else {
      throw Not_A_PPM_File_Error("quadrel-ppm_io:442");
    }
    Skip_Whitespace_And_Comments(F);
    Read_ASCII_Column_From_Stream(F, Columns);
    Skip_Whitespace_And_Comments(F);
    Read_ASCII_Row_From_Stream(F, Rows);
    Skip_Whitespace_And_Comments(F);
    Read_ASCII_Pixel_Value_From_Stream(F, Max_Color_Value);
    Read_Single_Whitespace(F);
  } catch (...) {
    F = File();
    throw;
  }
}

File Create_PPM_File_And_Header(
    const std::string& Name, Pixel_Value_Type Max_Pixel_Value,
    Column_Index_Type Columns, Row_Index_Type Rows,
    Pixel_Value_Storage_Type Store_Pixel_Values_As) {
  Check_Axis(Columns);
  Check_Axis(Rows);
  const std::string eol(End_Of_Line);
  std::string header(Store_Pixel_Values_As ==
                             Pixel_Value_Storage_Type::ASCII_Data
                         ? ASCII_PPM_Magic_String
                         : Raw_Bits_PPM_Magic_String);
  header += eol;
  header += "# Width" + eol + Image(Columns) + eol;
  header += "# Height" + eol + Image(Rows) + eol;
  header += "# Max color component value" + eol + Image(Max_Pixel_Value);
  header += '\n';
  File f = File::Create(Name);
  f.Write(header);
  return f;
}

namespace detail {

void Check_Room_For_Samples(const File& F, Column_Index_Type Columns,
                            Row_Index_Type Rows,
                            Pixel_Value_Storage_Type Kind) {
  // Raw: three bytes a pixel. ASCII: a digit a sample and a separator
  // between samples.
  const bool raw = Kind == Pixel_Value_Storage_Type::Raw_Bits;
  const std::int64_t per_pixel = raw ? 3 : 6;
  const std::int64_t room = F.Size() - (F.Index() - 1) + (raw ? 0 : 1);
  if (room < 0 || Rows > room / (Columns * per_pixel)) {
    throw End_Error("quadrel-ppm_io: the file is too short for its size");
  }
}

Color_Channels_Type Read_Pixel(File& F, Pixel_Value_Storage_Type Kind) {
  Color_Channels_Type p{};
  if (Kind == Pixel_Value_Storage_Type::ASCII_Data) {
    Read_ASCII_Pixel_Value_From_Stream(F, p.Red);
    Read_ASCII_Pixel_Value_From_Stream(F, p.Green);
    Read_ASCII_Pixel_Value_From_Stream(F, p.Blue);
  } else {
    p.Red = static_cast<Pixel_Value_Type>(F.Read_Char());
    p.Green = static_cast<Pixel_Value_Type>(F.Read_Char());
    p.Blue = static_cast<Pixel_Value_Type>(F.Read_Char());
  }
  return p;
}

void Write_Pixel(File& F, const Color_Channels_Type& Pixel,
                 Pixel_Value_Storage_Type Kind) {
  if (Kind == Pixel_Value_Storage_Type::ASCII_Data) {
    std::string line = Image(Pixel.Red) + " " + Image(Pixel.Green) + " " +
                       Image(Pixel.Blue) + "   ";
    line += End_Of_Line;
    F.Write(line);
  } else {
    const char bytes[3] = {static_cast<char>(Pixel.Red),
                           static_cast<char>(Pixel.Green),
                           static_cast<char>(Pixel.Blue)};
    F.Write(std::string_view(bytes, 3));
  }
}

void Report_Failure(const std::exception_ptr& Error) {
  const base::Report report = base::Describe(Error);
  const std::string text = report.name + "\n" + report.stack + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace detail

}  // namespace quadrel::ppm_io
