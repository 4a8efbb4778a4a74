/*
 * Wraps the C glue's handles in move-only owners and turns its null handles and nonzero statuses
 * into exceptions. Decoding runs Open_Jpeg, then Get_Image_Info or Get_Orientation, then
 * Read_Next_Line once per row, then Close_Jpeg. Encoding runs Create, then Write_Line once per
 * row, then Close_Jpeg; the memory encoder's close yields a Jpeg_Buffer that Get_Size, Get_Buffer
 * and Buffer_Bytes read. Each owner's Handle() or Get() raises once the owner is emptied, and the
 * Close functions Release the pointer so the destructor never closes it a second time. Encoders
 * keep their width and kind from creation so every row can be length-checked before the glue reads
 * it.
 */
#include "jpeg/tarsel.h"

#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "jpeg/jpeg_glue.h"

namespace tarsel {

namespace {

// The cause is left at Jpeg_Exception's default, kInternal: used for failures that are neither
// unreadable files nor bad data.
[[noreturn]] void Raise_Jpeg(const char* where, const char* detail = "") {
  throw Jpeg_Exception(where, detail);
}

// The file being decoded is not a JPEG the codec can read.
[[noreturn]] void Raise_Bad_Jpeg(const char* where, const char* detail = "") {
  throw Jpeg_Exception(where, detail, base::Exception::Cause::kBad_Data);
}

// A decoder or a header read that failed: the file could not be opened or
// read (system_error, with the file named by file_name when known), or it
// is no JPEG the codec can read.
[[noreturn]] void Raise_Open_Failure(const char* where, const char* message,
                                     int system_error,
                                     const std::string& file_name) {
  // A nonzero system_error means the open or read itself failed, and it wins over message. For
  // example, a denied permission on "a.jpg" gives the detail "a.jpg: Permission denied".
  if (system_error != 0) {
    std::string detail = file_name.empty() ? "" : file_name + ": ";
    detail += std::error_code(system_error, std::generic_category()).message();
    throw Jpeg_Exception(where, std::move(detail),
                         base::Exception::Cause::kUnreadable);
  }
  // A system_error of 0 means the file was read but the codec could not decode it; message then
  // carries the codec's text.
  Raise_Bad_Jpeg(where, message);
}

// Caller misuse (range, length, access) raises base::Constraint_Error, never Jpeg_Exception.
[[noreturn]] void Raise_Constraint(const char* what) {
  throw base::Constraint_Error(std::string("tarsel: ") + what);
}

// Every kind other than RVB counts as one component per pixel.
int Components(Jpeg_Type kind) { return kind == Jpeg_Type::RVB ? 3 : 1; }

// Only 1 and 3 components map to a kind. A four-component (CMYK) file raises Unknown_Jpeg_Type.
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

// The glue gives 1 to 8; anything else would be a fault of the glue, shown
// upright rather than turned at random.
Orientation To_Orientation(int value) {
  // For example, 6 gives kRight_Top, while 0 or 9 give kTop_Left.
  return value >= 1 && value <= 8 ? static_cast<Orientation>(value)
                                  : Orientation::kTop_Left;
}

// The glue takes int while Dimension is long. Out-of-range values raise instead of narrowing; with
// a 64-bit long, 3000000000 would otherwise wrap to a negative int.
int To_Int(long value) {
  if (value < 0 || value > INT_MAX) Raise_Constraint("range check failed");
  return static_cast<int>(value);
}

Jpeg_Type Kind_Of(jpeg_decompress_handle* handle) {
  return Kind_Of_Components(get_image_num_components(handle));
}

void Check_Row(std::span<const Byte> row, Dimension width, Jpeg_Type kind) {
  // The glue reads a whole row from the pointer it is given.
  if (row.size() != Get_Line_Size(kind, width)) {
    // An exact match is required: for RVB at width 100 only 300 bytes pass, and both 299 and 301
    // raise.
    Raise_Constraint("length check failed");
  }
}

}  // namespace

// The held handle is closed before the other's is taken, so it is not lost. The self-check keeps a
// self-move from closing the handle it would keep. The close status is dropped because this is
// noexcept.
Jpeg_Decoder& Jpeg_Decoder::operator=(Jpeg_Decoder&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) close_decompress_jpeg(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// An unclosed decoder is closed here with its status ignored, so nothing is raised during
// unwinding.
Jpeg_Decoder::~Jpeg_Decoder() {
  if (handle_ != nullptr) close_decompress_jpeg(handle_);
}

// Raises after a move, a Release or a Close_Jpeg.
jpeg_decompress_handle* Jpeg_Decoder::Handle() const {
  if (handle_ == nullptr) Raise_Constraint("access check failed");
  return handle_;
}

// The caller takes ownership; nothing is closed here.
jpeg_decompress_handle* Jpeg_Decoder::Release() {
  return std::exchange(handle_, nullptr);
}

// Width and kind are copied, but the source's handle is now null, so its Handle() raises.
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
    // The bytes this owner held are freed before it takes over the other's.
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
    // The glue closes a memory encoder only by producing its buffer. Nobody can claim that buffer
    // here, so it is freed at once.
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

// For example, Grey at width 640 needs 640 bytes and RVB needs 1920. A negative width raises.
std::size_t Get_Line_Size(Jpeg_Type jpeg_type, Dimension width) {
  if (width < 0) Raise_Constraint("range check failed");
  return static_cast<std::size_t>(width) *
         static_cast<std::size_t>(Components(jpeg_type));
}

Jpeg_Decoder Open_Jpeg(const std::string& file_name, int scale_denominator) {
  // A path with a NUL in it names another file than the one asked for.
  if (file_name.find('\0') != std::string::npos) Raise_Jpeg("tarsel:195");
  // Starts as "" so the detail is empty wherever the glue writes no text.
  char message[JPEG_GLUE_MESSAGE_SIZE] = "";
  int system_error = 0;
  // scale_denominator is passed unchanged; the glue picks the scale (1/1 to 1/8) from it.
  jpeg_decompress_handle* handle = open_jpeg_reporting(
      file_name.c_str(), scale_denominator, message, &system_error);
  if (handle == nullptr) {
    Raise_Open_Failure("tarsel:195", message, system_error, file_name);
  }
  return Jpeg_Decoder(handle);
}

Jpeg_Decoder Open_Jpeg(int file_descriptor, int scale_denominator) {
  char message[JPEG_GLUE_MESSAGE_SIZE] = "";
  int system_error = 0;
  jpeg_decompress_handle* handle =
      open_jpeg_fd(file_descriptor, scale_denominator, message, &system_error);
  if (handle == nullptr) {
    // A descriptor has no name, so an unreadable-file detail holds only the system's reason.
    Raise_Open_Failure("tarsel:195", message, system_error, "");
  }
  return Jpeg_Decoder(handle);
}

namespace {

// Read_Jpeg_Header through `read`, the glue's header read of a named or
// an open file; `file_name` names the file in an open failure.
template <typename Read>
void Read_Header_With(Read read, const std::string& file_name, Dimension& width,
                      Dimension& height, Jpeg_Type& jpeg_type,
                      Orientation& orientation) {
  char message[JPEG_GLUE_MESSAGE_SIZE] = "";
  int read_width = 0;
  int read_height = 0;
  int components = 0;
  // Starts at 1 (upright), so an untouched value maps to kTop_Left.
  int read_orientation = 1;
  int system_error = 0;
  if (read(&read_width, &read_height, &components, &read_orientation, message,
           &system_error) != 0) {
    Raise_Open_Failure("tarsel:195", message, system_error, file_name);
  }
  // The kind is checked before any out-parameter is written. On Unknown_Jpeg_Type, width, height
  // and orientation keep the caller's values.
  jpeg_type = Kind_Of_Components(components);
  width = read_width;
  height = read_height;
  orientation = To_Orientation(read_orientation);
}

}  // namespace

// The orientation is read and thrown away.
void Read_Jpeg_Header(const std::string& file_name, Dimension& width,
                      Dimension& height, Jpeg_Type& jpeg_type) {
  Orientation orientation = Orientation::kTop_Left;
  Read_Jpeg_Header(file_name, width, height, jpeg_type, orientation);
}

void Read_Jpeg_Header(const std::string& file_name, Dimension& width,
                      Dimension& height, Jpeg_Type& jpeg_type,
                      Orientation& orientation) {
  if (file_name.find('\0') != std::string::npos) Raise_Jpeg("tarsel:195");
  // The lambda captures by reference; that is fine because Read_Header_With calls it before
  // returning.
  Read_Header_With(
      [&](int* read_width, int* read_height, int* components,
          int* read_orientation, char* message, int* system_error) {
        return read_jpeg_header(file_name.c_str(), read_width, read_height,
                                components, read_orientation, message,
                                system_error);
      },
      file_name, width, height, jpeg_type, orientation);
}

void Read_Jpeg_Header(int file_descriptor, Dimension& width, Dimension& height,
                      Jpeg_Type& jpeg_type) {
  Orientation orientation = Orientation::kTop_Left;
  Read_Jpeg_Header(file_descriptor, width, height, jpeg_type, orientation);
}

void Read_Jpeg_Header(int file_descriptor, Dimension& width, Dimension& height,
                      Jpeg_Type& jpeg_type, Orientation& orientation) {
  Read_Header_With(
      [&](int* read_width, int* read_height, int* components,
          int* read_orientation, char* message, int* system_error) {
        return read_jpeg_header_fd(file_descriptor, read_width, read_height,
                                   components, read_orientation, message,
                                   system_error);
      },
      "", width, height, jpeg_type, orientation);
}

// *problem is written only on failure; on success it keeps whatever the caller had.
bool Decodes_Cleanly(std::string_view data, std::string* problem) {
  char message[JPEG_GLUE_MESSAGE_SIZE] = "";
  const bool clean =
      check_jpeg_memory(reinterpret_cast<const unsigned char*>(data.data()),
                        data.size(), message) == 0;
  if (!clean && problem != nullptr) *problem = message;
  return clean;
}

// The sizes are the scaled output's, not the file's. The kind is computed first, so a raise leaves
// width and height untouched.
void Get_Image_Info(const Jpeg_Decoder& decoder, Dimension& width,
                    Dimension& height, Jpeg_Type& jpeg_type) {
  jpeg_decompress_handle* handle = decoder.Handle();
  jpeg_type = Kind_Of(handle);
  width = get_image_width(handle);
  height = get_image_height(handle);
}

Orientation Get_Orientation(const Jpeg_Decoder& decoder) {
  return To_Orientation(get_image_orientation(decoder.Handle()));
}

void Read_Next_Line(Jpeg_Decoder& decoder, std::span<Byte> line) {
  jpeg_decompress_handle* handle = decoder.Handle();
  // The row is fetched before the size check, so a too-short line still advances the decoder by
  // one row.
  const unsigned char* row = get_row(handle);
  if (row == nullptr) {
    Raise_Bad_Jpeg("tarsel:216", get_decompress_message(handle));
  }
  const std::size_t size =
      Get_Line_Size(Kind_Of(handle), get_image_width(handle));
  if (line.size() < size) Raise_Constraint("length check failed");
  // Exactly one row is copied; any bytes of line beyond it are left as they were.
  std::memcpy(line.data(), row, size);
}

Component_Array Read_Next_Line(Jpeg_Decoder& decoder) {
  jpeg_decompress_handle* handle = decoder.Handle();
  const unsigned char* row = get_row(handle);
  if (row == nullptr) {
    Raise_Bad_Jpeg("tarsel:216", get_decompress_message(handle));
  }
  const std::size_t size =
      Get_Line_Size(Kind_Of(handle), get_image_width(handle));
  // The glue's row pointer lasts only until its next batch, so the row is copied at once.
  return Component_Array(row, row + size);
}

void Close_Jpeg(Jpeg_Decoder& decoder) {
  // Called for its check alone: closing an empty decoder raises instead of handing the glue a null
  // pointer.
  decoder.Handle();
  // The glue releases the handle whatever status it reports.
  if (close_decompress_jpeg(decoder.Release()) != 0) {
    // By this point the decoder is already empty, since Release ran before the close.
    Raise_Bad_Jpeg("tarsel:173");
  }
}

Jpeg_File_Encoder Create_Jpeg(const std::string& file_name, Dimension width,
                              Dimension height, Jpeg_Type jpeg_type) {
  // The range checks run first, so a bad size raises base::Constraint_Error before any file is
  // touched.
  const int int_width = To_Int(width);
  const int int_height = To_Int(height);
  if (file_name.find('\0') != std::string::npos) Raise_Jpeg("tarsel:270");
  jpeg_compress_handle* handle =
      create_jpeg(file_name.c_str(), &Jpeg_Err_Exit, int_width, int_height,
                  Components(jpeg_type));
  if (handle == nullptr) Raise_Jpeg("tarsel:270");
  // The width is kept as the caller gave it, because Check_Row compares each row against it.
  return Jpeg_File_Encoder(handle, width, jpeg_type);
}

void Write_Line(Jpeg_File_Encoder& encoder, std::span<const Byte> components) {
  jpeg_compress_handle* handle = encoder.Handle();
  // Checked before write_row because the glue reads a whole row from the pointer and has no length
  // to check against.
  Check_Row(components, encoder.Width(), encoder.Kind());
  if (write_row(handle, components.data()) != 0) {
    Raise_Jpeg("tarsel:293", get_compress_message(handle));
  }
}

void Close_Jpeg(Jpeg_File_Encoder& encoder) {
  // close_compress_jpeg reports no status; Release then empties the encoder so its destructor does
  // nothing.
  close_compress_jpeg(encoder.Handle());
  encoder.Release();
}

Jpeg_Memory_Encoder Create_Jpeg_Memory(long buffer_size, Dimension width,
                                       Dimension height, Jpeg_Type jpeg_type) {
  // The data area grows as needed, so a larger first guess only saves
  // copies; clamp it instead of refusing.
  const int capacity =
      To_Int(buffer_size < INT_MAX ? buffer_size : static_cast<long>(INT_MAX));
  // For example, a buffer_size of 5000000000 on a 64-bit long becomes INT_MAX, while a negative
  // size still raises through To_Int.
  jpeg_compress_memory_handle* handle =
      create_jpeg_memory(capacity, &Jpeg_Err_Exit, To_Int(width),
                         To_Int(height), Components(jpeg_type));
  if (handle == nullptr) Raise_Jpeg("tarsel:373");
  return Jpeg_Memory_Encoder(handle, width, jpeg_type);
}

void Write_Line(Jpeg_Memory_Encoder& encoder,
                std::span<const Byte> components) {
  jpeg_compress_memory_handle* handle = encoder.Handle();
  Check_Row(components, encoder.Width(), encoder.Kind());
  if (write_memory_row(handle, components.data()) != 0) {
    Raise_Jpeg("tarsel:397", get_compress_memory_message(handle));
  }
}

Jpeg_Buffer Close_Jpeg(Jpeg_Memory_Encoder& encoder) {
  // Release follows the close so the destructor does not close the same handle again.
  JPEGMemoryBuffer* buffer = close_compress_memory_jpeg(encoder.Handle());
  encoder.Release();
  return Jpeg_Buffer(buffer);
}

std::size_t Get_Size(const Jpeg_Buffer& jpeg_buffer) {
  // Get raises for a null buffer, so a freed or moved-from buffer reports no size.
  return static_cast<std::size_t>(
      get_jpeg_memory_buffer_size(jpeg_buffer.Get()));
}

Byte_Array Get_Buffer(const Jpeg_Buffer& jpeg_buffer) {
  const JPEGMemoryBuffer* buffer = jpeg_buffer.Get();
  const unsigned char* data = get_jpeg_memory_buffer(buffer);
  // A copy that outlives the buffer; Buffer_Bytes gives the same bytes without copying.
  return Byte_Array(data, data + get_jpeg_memory_buffer_size(buffer));
}

std::span<const Byte> Buffer_Bytes(const Jpeg_Buffer& jpeg_buffer) {
  const JPEGMemoryBuffer* buffer = jpeg_buffer.Get();
  return {get_jpeg_memory_buffer(buffer),
          static_cast<std::size_t>(get_jpeg_memory_buffer_size(buffer))};
}

// Move-assigning an empty owner frees the held bytes through operator=.
void Free_Buffer(Jpeg_Buffer& jpeg_buffer) { jpeg_buffer = Jpeg_Buffer(); }

// Forwards to the glue's handler, which keeps the codec's text and long-jumps back into the glue.
// No C++ exception crosses the codec's frames.
void Jpeg_Err_Exit(jpeg_common_struct* info) { tarsel_error_handler(info); }

}  // namespace tarsel
