#ifndef JPEG_TARSEL_H_
#define JPEG_TARSEL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exception.h"

// Opaque records of the C codec glue (jpeg/jpeg_glue.h).
struct jpeg_decompress_handle;
struct jpeg_compress_handle;
struct jpeg_compress_memory_handle;
struct JPEGMemoryBuffer;
struct jpeg_common_struct;

// Typed JPEG reading and writing over the codec glue: decode a file at 1/1,
// 1/2, 1/4 or 1/8 of its size row by row, encode rows into a file or into
// memory. The glue's null handles and failure statuses become exceptions
// here and nowhere else.
//
// Handles are small move-only owners: a handle that goes away unclosed is
// closed by its destructor (file closed, codec state and buffers released,
// nothing raised). Close_Jpeg empties the handle; any later use of an empty
// handle raises base::Constraint_Error. Each handle is used by one thread at
// a time; different handles may be used on different threads at once.
namespace tarsel {

// The glue reported a failure. The message names the place; the codec's own
// text of the failure, when it gave one, is the detail (shown in the
// exception's information). Raised while decoding with the cause kBad_Data
// when the file is not a JPEG the codec can read, and with the cause
// kUnreadable when the file cannot be opened or read: the detail then
// names the file (when the call was given its name) and the system's
// reason ("a.jpg: Permission denied").
class Jpeg_Exception : public ::base::Exception {
 public:
  [[gnu::always_inline]] explicit Jpeg_Exception(std::string message,
                                                 std::string detail = {},
                                                 Cause cause = Cause::kInternal)
      : ::base::Exception("TARSEL.JPEG_EXCEPTION", std::move(message),
                          std::move(detail), cause) {}
};
// A JPEG file whose pixels are neither grey nor colour (CMYK), with the cause
// kBad_Data.
class Unknown_Jpeg_Type : public ::base::Exception {
 public:
  [[gnu::always_inline]] explicit Unknown_Jpeg_Type(std::string message)
      : ::base::Exception("TARSEL.UNKNOWN_JPEG_TYPE", std::move(message),
                          Cause::kBad_Data) {}
};

enum class Jpeg_Type : std::uint8_t {
  RVB = 0,   // three samples a pixel: red, green, blue
  Grey = 1,  // one sample a pixel
};

// How a picture's stored rows are to be turned to show it upright, as its
// EXIF orientation tag says (the tag's values). The names say where the
// stored first row and first column go.
enum class Orientation : std::uint8_t {
  kTop_Left = 1,      // upright as stored
  kTop_Right = 2,     // mirrored left to right
  kBottom_Right = 3,  // turned half round
  kBottom_Left = 4,   // mirrored top to bottom
  kLeft_Top = 5,      // mirrored about the main diagonal (transposed)
  kRight_Top = 6,     // to be turned a quarter clockwise
  kRight_Bottom = 7,  // mirrored about the other diagonal
  kLeft_Bottom = 8,   // to be turned a quarter counter-clockwise
};
// Whether showing the picture upright exchanges its width and height.
inline bool Swaps_Axes(Orientation orientation) {
  return static_cast<int>(orientation) >= 5;
}

using Dimension = long;  // 0 .. 2^31 - 1 pixels
using Byte = std::uint8_t;
using Component_Array = std::vector<Byte>;  // one row of samples
using Byte_Array = std::vector<Byte>;       // encoded JPEG bytes

// Decoder of one JPEG file. Thread-compatible: one thread at a time.
class Jpeg_Decoder {
 public:
  Jpeg_Decoder() = default;
  explicit Jpeg_Decoder(jpeg_decompress_handle* handle) : handle_(handle) {}
  Jpeg_Decoder(Jpeg_Decoder&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  Jpeg_Decoder& operator=(Jpeg_Decoder&& other) noexcept;
  Jpeg_Decoder(const Jpeg_Decoder&) = delete;
  Jpeg_Decoder& operator=(const Jpeg_Decoder&) = delete;
  ~Jpeg_Decoder();

  bool Is_Open() const { return handle_ != nullptr; }
  jpeg_decompress_handle* Handle() const;  // raises when closed
  jpeg_decompress_handle* Release();

 private:
  jpeg_decompress_handle* handle_ = nullptr;
};

// Encoder writing a JPEG file. Thread-compatible: one thread at a time.
class Jpeg_File_Encoder {
 public:
  Jpeg_File_Encoder() = default;
  Jpeg_File_Encoder(jpeg_compress_handle* handle, Dimension width,
                    Jpeg_Type kind)
      : handle_(handle), width_(width), kind_(kind) {}
  Jpeg_File_Encoder(Jpeg_File_Encoder&& other) noexcept;
  Jpeg_File_Encoder& operator=(Jpeg_File_Encoder&& other) noexcept;
  Jpeg_File_Encoder(const Jpeg_File_Encoder&) = delete;
  Jpeg_File_Encoder& operator=(const Jpeg_File_Encoder&) = delete;
  ~Jpeg_File_Encoder();

  bool Is_Open() const { return handle_ != nullptr; }
  jpeg_compress_handle* Handle() const;  // raises when closed
  jpeg_compress_handle* Release();
  Dimension Width() const { return width_; }
  Jpeg_Type Kind() const { return kind_; }

 private:
  jpeg_compress_handle* handle_ = nullptr;
  Dimension width_ = 0;
  Jpeg_Type kind_ = Jpeg_Type::RVB;
};

// Finished in-memory JPEG; owns the encoded bytes until Free_Buffer or its
// destructor. Thread-compatible.
class Jpeg_Buffer {
 public:
  Jpeg_Buffer() = default;
  explicit Jpeg_Buffer(JPEGMemoryBuffer* buffer) : buffer_(buffer) {}
  Jpeg_Buffer(Jpeg_Buffer&& other) noexcept : buffer_(other.buffer_) {
    other.buffer_ = nullptr;
  }
  Jpeg_Buffer& operator=(Jpeg_Buffer&& other) noexcept;
  Jpeg_Buffer(const Jpeg_Buffer&) = delete;
  Jpeg_Buffer& operator=(const Jpeg_Buffer&) = delete;
  ~Jpeg_Buffer();

  bool Is_Null() const { return buffer_ == nullptr; }
  JPEGMemoryBuffer* Get() const;  // raises when null
  JPEGMemoryBuffer* Release();

 private:
  JPEGMemoryBuffer* buffer_ = nullptr;
};

// Encoder writing into memory. Thread-compatible: one thread at a time.
class Jpeg_Memory_Encoder {
 public:
  Jpeg_Memory_Encoder() = default;
  Jpeg_Memory_Encoder(jpeg_compress_memory_handle* handle, Dimension width,
                      Jpeg_Type kind)
      : handle_(handle), width_(width), kind_(kind) {}
  Jpeg_Memory_Encoder(Jpeg_Memory_Encoder&& other) noexcept;
  Jpeg_Memory_Encoder& operator=(Jpeg_Memory_Encoder&& other) noexcept;
  Jpeg_Memory_Encoder(const Jpeg_Memory_Encoder&) = delete;
  Jpeg_Memory_Encoder& operator=(const Jpeg_Memory_Encoder&) = delete;
  ~Jpeg_Memory_Encoder();

  bool Is_Open() const { return handle_ != nullptr; }
  jpeg_compress_memory_handle* Handle() const;  // raises when closed
  jpeg_compress_memory_handle* Release();
  Dimension Width() const { return width_; }
  Jpeg_Type Kind() const { return kind_; }

 private:
  jpeg_compress_memory_handle* handle_ = nullptr;
  Dimension width_ = 0;
  Jpeg_Type kind_ = Jpeg_Type::RVB;
};

// Bytes of one row: 3 x width for RVB, width for Grey.
std::size_t Get_Line_Size(Jpeg_Type jpeg_type, Dimension width);

// Whether data is one whole JPEG picture that decodes without a warning
// of the codec (corrupt data, a premature end): decoded through to its end
// at 1/8 of its size. Data of more than one scan counts as unsound. The
// codec's text of the first problem goes to *problem when given.
bool Decodes_Cleanly(std::string_view data, std::string* problem = nullptr);

// Decoding: Open_Jpeg, Get_Image_Info, at most Height rows, Close_Jpeg.
//
// Opens file_name for decoding at 1/scale_denominator (8 or more gives 1/8, 4
// to 7 1/4, 2 or 3 1/2, less 1/1); the first rows are decoded already. Raises
// Jpeg_Exception ("tarsel:195") when the file is missing, unreadable, not a
// JPEG or cannot be decoded, and when one decode of it would take more than
// about 100 MB (the codec's buffers and the 3-byte-a-pixel colour image its
// rows fill).
Jpeg_Decoder Open_Jpeg(const std::string& file_name, int scale_denominator);
// Open_Jpeg of a file the caller holds open, read from its start: what a
// caller reads of one file stays of that one file, whatever is renamed
// over its name meanwhile. The descriptor stays the caller's and open.
Jpeg_Decoder Open_Jpeg(int file_descriptor, int scale_denominator);
// The picture's full size and kind from its header alone: no scan is read,
// so a progressive file costs no decoding. Raises Jpeg_Exception
// ("tarsel:195") as Open_Jpeg does and Unknown_Jpeg_Type as Get_Image_Info.
void Read_Jpeg_Header(const std::string& file_name, Dimension& width,
                      Dimension& height, Jpeg_Type& jpeg_type);
// The same with the picture's orientation, as Get_Orientation gives it.
void Read_Jpeg_Header(const std::string& file_name, Dimension& width,
                      Dimension& height, Jpeg_Type& jpeg_type,
                      Orientation& orientation);
// Read_Jpeg_Header of a file the caller holds open, as Open_Jpeg, without
// and with the orientation.
void Read_Jpeg_Header(int file_descriptor, Dimension& width, Dimension& height,
                      Jpeg_Type& jpeg_type);
void Read_Jpeg_Header(int file_descriptor, Dimension& width, Dimension& height,
                      Jpeg_Type& jpeg_type, Orientation& orientation);
// The scaled output size and kind. Raises Unknown_Jpeg_Type ("tarsel:321")
// when the file has neither 1 nor 3 components (a CMYK file, say).
void Get_Image_Info(const Jpeg_Decoder& decoder, Dimension& width,
                    Dimension& height, Jpeg_Type& jpeg_type);
// The orientation of the file's first EXIF data (its first IFD's tag); the
// sizes above are those of the stored rows, before any turn. kTop_Left when
// the file has no such tag or a damaged one (not one SHORT of 1 to 8, or
// EXIF data that does not parse): a damaged tag is never a failure.
Orientation Get_Orientation(const Jpeg_Decoder& decoder);
// The next row as a new array of Get_Line_Size bytes. Raises Jpeg_Exception
// ("tarsel:216") after the last row or on a decoding error, and
// Unknown_Jpeg_Type as Get_Image_Info does.
Component_Array Read_Next_Line(Jpeg_Decoder& decoder);
// The same, copied into row, which must hold at least one row
// (base::Constraint_Error otherwise); allocates nothing.
void Read_Next_Line(Jpeg_Decoder& decoder, std::span<Byte> row);
// Closes the decoder and its file; decoder is empty afterwards.
void Close_Jpeg(Jpeg_Decoder& decoder);

// File encoding: Create_Jpeg, exactly Height rows top first, Close_Jpeg.
// Quality 75, baseline, JFIF. Raises Jpeg_Exception ("tarsel:270") when the
// file cannot be created or the codec refuses the size.
Jpeg_File_Encoder Create_Jpeg(const std::string& file_name, Dimension width,
                              Dimension height, Jpeg_Type jpeg_type);
// components must hold exactly one row of Get_Line_Size bytes
// (base::Constraint_Error otherwise). Raises Jpeg_Exception ("tarsel:293")
// when the codec fails; the encoder can then only be closed.
void Write_Line(Jpeg_File_Encoder& encoder, std::span<const Byte> components);
// Finishes and closes the file; raises nothing of its own.
void Close_Jpeg(Jpeg_File_Encoder& encoder);

// Memory encoding: Create_Jpeg_Memory, exactly Height rows, Close_Jpeg, then
// Get_Size / Get_Buffer as often as needed and Free_Buffer once. buffer_size
// is the first capacity in bytes; the data area grows when the encoded
// picture needs more. Raises Jpeg_Exception ("tarsel:373").
Jpeg_Memory_Encoder Create_Jpeg_Memory(long buffer_size, Dimension width,
                                       Dimension height, Jpeg_Type jpeg_type);
// As the file Write_Line; Jpeg_Exception "tarsel:397".
void Write_Line(Jpeg_Memory_Encoder& encoder, std::span<const Byte> components);
// Finishes the encoding and hands over the bytes. Raises nothing of its
// own: when the codec fails while finishing, the buffer is empty.
Jpeg_Buffer Close_Jpeg(Jpeg_Memory_Encoder& encoder);
// Number of encoded bytes.
std::size_t Get_Size(const Jpeg_Buffer& jpeg_buffer);
// A copy of the encoded bytes (empty for an empty buffer).
Byte_Array Get_Buffer(const Jpeg_Buffer& jpeg_buffer);
// The encoded bytes in place, valid until jpeg_buffer is freed or moved from.
std::span<const Byte> Buffer_Bytes(const Jpeg_Buffer& jpeg_buffer);
// Frees the bytes; jpeg_buffer is null afterwards.
void Free_Buffer(Jpeg_Buffer& jpeg_buffer);

// Error exit of both encoders: hands control back to the glue call in
// progress and never returns into the codec.
[[noreturn]] void Jpeg_Err_Exit(jpeg_common_struct* info);

}  // namespace tarsel

#endif  // JPEG_TARSEL_H_
