#include "jpeg/tarsel.h"

#include <climits>
#include <cstring>
#include <utility>

#include "jpeg/jpeg_glue.h"

namespace tarsel {

namespace {

[[noreturn]] void Raise_Jpeg(const char* where, const char* detail = "") {
  throw Jpeg_Exception(where, detail);
}

[[noreturn]] void Raise_Constraint(const char* what) {
  throw base::Constraint_Error(std::string("tarsel: ") + what);
}

int Components(Jpeg_Type kind) { return kind == Jpeg_Type::RVB ? 3 : 1; }

Jpeg_Type Kind_Of_Components(int components) {
  switch (components) {
    case 1:
      return Jpeg_Type::Grey;
    case 3:
      return Jpeg_Type::RVB;
    default:
      throw Unknown_Jpeg_Type("tarsel:321");
  }
}

int To_Int(long value) {
  if (value < 0 || value > INT_MAX) Raise_Constraint("range check failed");
  return static_cast<int>(value);
}

Jpeg_Type Kind_Of(jpeg_decompress_handle* j) {
  return Kind_Of_Components(get_image_num_components(j));
}

void Check_Row(std::span<const Byte> row, Dimension width, Jpeg_Type kind) {
  // The glue reads a whole row from the pointer it is given.
  if (row.size() != Get_Line_Size(kind, width)) {
    Raise_Constraint("length check failed");
  }
}

}  // namespace

Jpeg_Decoder& Jpeg_Decoder::operator=(Jpeg_Decoder&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) close_decompress_jpeg(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Jpeg_Decoder::~Jpeg_Decoder() {
  if (handle_ != nullptr) close_decompress_jpeg(handle_);
}

jpeg_decompress_handle* Jpeg_Decoder::Handle() const {
  if (handle_ == nullptr) Raise_Constraint("access check failed");
  return handle_;
}

jpeg_decompress_handle* Jpeg_Decoder::Release() {
  return std::exchange(handle_, nullptr);
}

Jpeg_File_Encoder::Jpeg_File_Encoder(Jpeg_File_Encoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      width_(other.width_),
      kind_(other.kind_) {}

Jpeg_File_Encoder& Jpeg_File_Encoder::operator=(
    Jpeg_File_Encoder&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) close_compress_jpeg(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    width_ = other.width_;
    kind_ = other.kind_;
  }
  return *this;
}

Jpeg_File_Encoder::~Jpeg_File_Encoder() {
  if (handle_ != nullptr) close_compress_jpeg(handle_);
}

jpeg_compress_handle* Jpeg_File_Encoder::Handle() const {
  if (handle_ == nullptr) Raise_Constraint("access check failed");
  return handle_;
}

jpeg_compress_handle* Jpeg_File_Encoder::Release() {
  return std::exchange(handle_, nullptr);
}

Jpeg_Buffer& Jpeg_Buffer::operator=(Jpeg_Buffer&& other) noexcept {
  if (this != &other) {
    free_jpeg_memory_buffer(buffer_);
    buffer_ = std::exchange(other.buffer_, nullptr);
  }
  return *this;
}

Jpeg_Buffer::~Jpeg_Buffer() { free_jpeg_memory_buffer(buffer_); }

JPEGMemoryBuffer* Jpeg_Buffer::Get() const {
  if (buffer_ == nullptr) Raise_Constraint("access check failed");
  return buffer_;
}

JPEGMemoryBuffer* Jpeg_Buffer::Release() {
  return std::exchange(buffer_, nullptr);
}

Jpeg_Memory_Encoder::Jpeg_Memory_Encoder(Jpeg_Memory_Encoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      width_(other.width_),
      kind_(other.kind_) {}

Jpeg_Memory_Encoder& Jpeg_Memory_Encoder::operator=(
    Jpeg_Memory_Encoder&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) {
      free_jpeg_memory_buffer(close_compress_memory_jpeg(handle_));
    }
    handle_ = std::exchange(other.handle_, nullptr);
    width_ = other.width_;
    kind_ = other.kind_;
  }
  return *this;
}

Jpeg_Memory_Encoder::~Jpeg_Memory_Encoder() {
  if (handle_ != nullptr) {
    free_jpeg_memory_buffer(close_compress_memory_jpeg(handle_));
  }
}

jpeg_compress_memory_handle* Jpeg_Memory_Encoder::Handle() const {
  if (handle_ == nullptr) Raise_Constraint("access check failed");
  return handle_;
}

jpeg_compress_memory_handle* Jpeg_Memory_Encoder::Release() {
  return std::exchange(handle_, nullptr);
}

std::size_t Get_Line_Size(Jpeg_Type JpegType, Dimension Width) {
  if (Width < 0) Raise_Constraint("range check failed");
  return static_cast<std::size_t>(Width) *
         static_cast<std::size_t>(Components(JpegType));
}

Jpeg_Decoder Open_Jpeg(const std::string& Nom, int Scale_Denom) {
  // A path with a NUL in it names another file than the one asked for.
  if (Nom.find('\0') != std::string::npos) Raise_Jpeg("tarsel:195");
  char message[JPEG_GLUE_MESSAGE_SIZE] = "";
  jpeg_decompress_handle* j =
      open_jpeg_reporting(Nom.c_str(), Scale_Denom, message);
  if (j == nullptr) Raise_Jpeg("tarsel:195", message);
  return Jpeg_Decoder(j);
}

void Read_Jpeg_Header(const std::string& Nom, Dimension& Width,
                      Dimension& Height, Jpeg_Type& JpegType) {
  if (Nom.find('\0') != std::string::npos) Raise_Jpeg("tarsel:195");
  char message[JPEG_GLUE_MESSAGE_SIZE] = "";
  int width = 0;
  int height = 0;
  int components = 0;
  if (read_jpeg_header(Nom.c_str(), &width, &height, &components, message) !=
      0) {
    Raise_Jpeg("tarsel:195", message);
  }
  JpegType = Kind_Of_Components(components);
  Width = width;
  Height = height;
}

void Get_Image_Info(const Jpeg_Decoder& J, Dimension& Width, Dimension& Height,
                    Jpeg_Type& JpegType) {
  jpeg_decompress_handle* j = J.Handle();
  JpegType = Kind_Of(j);
  Width = get_image_width(j);
  Height = get_image_height(j);
}

void Read_Next_Line(Jpeg_Decoder& J, std::span<Byte> Row) {
  jpeg_decompress_handle* j = J.Handle();
  const unsigned char* row = get_row(j);
  if (row == nullptr) Raise_Jpeg("tarsel:216", get_decompress_message(j));
  const std::size_t size = Get_Line_Size(Kind_Of(j), get_image_width(j));
  if (Row.size() < size) Raise_Constraint("length check failed");
  std::memcpy(Row.data(), row, size);
}

Component_Array Read_Next_Line(Jpeg_Decoder& J) {
  jpeg_decompress_handle* j = J.Handle();
  const unsigned char* row = get_row(j);
  if (row == nullptr) Raise_Jpeg("tarsel:216", get_decompress_message(j));
  const std::size_t size = Get_Line_Size(Kind_Of(j), get_image_width(j));
  return Component_Array(row, row + size);
}

void Close_Jpeg(Jpeg_Decoder& J) {
  J.Handle();
  // The glue releases the handle whatever status it reports.
  if (close_decompress_jpeg(J.Release()) != 0) Raise_Jpeg("tarsel:173");
}

Jpeg_File_Encoder Create_Jpeg(const std::string& Nom, Dimension Width,
                              Dimension Height, Jpeg_Type JpegType) {
  const int w = To_Int(Width);
  const int h = To_Int(Height);
  if (Nom.find('\0') != std::string::npos) Raise_Jpeg("tarsel:270");
  jpeg_compress_handle* j =
      create_jpeg(Nom.c_str(), &Jpeg_Err_Exit, w, h, Components(JpegType));
  if (j == nullptr) Raise_Jpeg("tarsel:270");
  return Jpeg_File_Encoder(j, Width, JpegType);
}

void Write_Line(Jpeg_File_Encoder& J, std::span<const Byte> Components) {
  jpeg_compress_handle* j = J.Handle();
  Check_Row(Components, J.Width(), J.Kind());
  if (write_row(j, Components.data()) != 0) {
    Raise_Jpeg("tarsel:293", get_compress_message(j));
  }
}

void Close_Jpeg(Jpeg_File_Encoder& J) {
  close_compress_jpeg(J.Handle());
  J.Release();
}

Jpeg_Memory_Encoder Create_Jpeg_Memory(long BufferSize, Dimension Width,
                                       Dimension Height, Jpeg_Type JpegType) {
  // The data area grows as needed, so a larger first guess only saves
  // copies; clamp it instead of refusing.
  const int capacity =
      To_Int(BufferSize < INT_MAX ? BufferSize : static_cast<long>(INT_MAX));
  jpeg_compress_memory_handle* j =
      create_jpeg_memory(capacity, &Jpeg_Err_Exit, To_Int(Width),
                         To_Int(Height), Components(JpegType));
  if (j == nullptr) Raise_Jpeg("tarsel:373");
  return Jpeg_Memory_Encoder(j, Width, JpegType);
}

void Write_Line(Jpeg_Memory_Encoder& J, std::span<const Byte> Components) {
  jpeg_compress_memory_handle* j = J.Handle();
  Check_Row(Components, J.Width(), J.Kind());
  if (write_memory_row(j, Components.data()) != 0) {
    Raise_Jpeg("tarsel:397", get_compress_memory_message(j));
  }
}

Jpeg_Buffer Close_Jpeg(Jpeg_Memory_Encoder& J) {
  JPEGMemoryBuffer* m = close_compress_memory_jpeg(J.Handle());
  J.Release();
  return Jpeg_Buffer(m);
}

std::size_t Get_Size(const Jpeg_Buffer& J) {
  return static_cast<std::size_t>(get_jpeg_memory_buffer_size(J.Get()));
}

Byte_Array Get_Buffer(const Jpeg_Buffer& J) {
  const JPEGMemoryBuffer* m = J.Get();
  const unsigned char* data = get_jpeg_memory_buffer(m);
  return Byte_Array(data, data + get_jpeg_memory_buffer_size(m));
}

std::span<const Byte> Buffer_Bytes(const Jpeg_Buffer& J) {
  const JPEGMemoryBuffer* m = J.Get();
  return {get_jpeg_memory_buffer(m),
          static_cast<std::size_t>(get_jpeg_memory_buffer_size(m))};
}

void Free_Buffer(Jpeg_Buffer& J) { J = Jpeg_Buffer(); }

void Jpeg_Err_Exit(jpeg_common_struct* Info) { tarsel_error_handler(Info); }

}  // namespace tarsel
