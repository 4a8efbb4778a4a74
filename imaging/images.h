#ifndef IMAGING_IMAGES_H_
#define IMAGING_IMAGES_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/exception.h"

// Raster pictures with value semantics: copies share one reference-counted
// pixel block; an image made as a copy takes a private block at its first
// write, while a write through the image it was copied from changes the
// shared block. Pixels are indexed (column, row) from 1. One thread at a
// time for an image and every image sharing its block.
namespace images {

using Color_Byte = std::int16_t;  // 0 .. 255

struct Color_Pixel_Type {
  Color_Byte R;
  Color_Byte V;
  Color_Byte B;
  friend bool operator==(const Color_Pixel_Type&,
                         const Color_Pixel_Type&) = default;
};

namespace color {
BASE_DECLARE_EXCEPTION(Image_Non_Vide, "IMAGES.COLOR.IMAGE_NON_VIDE");
}  // namespace color
namespace greyscale {
BASE_DECLARE_EXCEPTION(Image_Non_Vide, "IMAGES.GREYSCALE.IMAGE_NON_VIDE");
}  // namespace greyscale
namespace binary {
BASE_DECLARE_EXCEPTION(Image_Non_Vide, "IMAGES.BINARY.IMAGE_NON_VIDE");
}  // namespace binary

namespace detail {
[[noreturn]] void Raise_Constraint(const char* what);
// The largest block any instance allocates, in bytes: what one object may
// span.
inline constexpr std::size_t kMax_Block_Bytes =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
}  // namespace detail

// Storage policies. Colour keeps three bytes a pixel, greyscale one byte,
// both row after row; binary packs one bit a pixel, column after column,
// pixel k of the column-major order in bit k mod 8 of byte k div 8.
struct Color_Storage {
  using Pixel = Color_Pixel_Type;
  static constexpr std::size_t kRow_Bytes_Per_Pixel = 3;
  using Non_Vide = color::Image_Non_Vide;
  static constexpr const char* kInstance = "images-color:28";
  static constexpr std::size_t kMax_Pixels = detail::kMax_Block_Bytes / 3;
  static std::size_t Bytes(std::size_t w, std::size_t h) { return w * h * 3; }
  static Pixel Get(const std::uint8_t* d, std::size_t w, std::size_t,
                   std::size_t c, std::size_t r) {
    const std::uint8_t* p = d + (r * w + c) * 3;
    return Pixel{p[0], p[1], p[2]};
  }
  static void Set(std::uint8_t* d, std::size_t w, std::size_t, std::size_t c,
                  std::size_t r, const Pixel& v) {
    if (static_cast<std::uint16_t>(v.R) > 255 ||
        static_cast<std::uint16_t>(v.V) > 255 ||
        static_cast<std::uint16_t>(v.B) > 255) {
      detail::Raise_Constraint("range check failed");
    }
    std::uint8_t* p = d + (r * w + c) * 3;
    p[0] = static_cast<std::uint8_t>(v.R);
    p[1] = static_cast<std::uint8_t>(v.V);
    p[2] = static_cast<std::uint8_t>(v.B);
  }
};

struct Greyscale_Storage {
  using Pixel = int;  // 0 .. 255
  static constexpr std::size_t kRow_Bytes_Per_Pixel = 1;
  using Non_Vide = greyscale::Image_Non_Vide;
  static constexpr const char* kInstance = "images-greyscale:28";
  static constexpr std::size_t kMax_Pixels = detail::kMax_Block_Bytes;
  static std::size_t Bytes(std::size_t w, std::size_t h) { return w * h; }
  static Pixel Get(const std::uint8_t* d, std::size_t w, std::size_t,
                   std::size_t c, std::size_t r) {
    return d[r * w + c];
  }
  static void Set(std::uint8_t* d, std::size_t w, std::size_t, std::size_t c,
                  std::size_t r, Pixel v) {
    if (v < 0 || v > 255) detail::Raise_Constraint("range check failed");
    d[r * w + c] = static_cast<std::uint8_t>(v);
  }
};

struct Binary_Storage {
  using Pixel = bool;
  static constexpr std::size_t kRow_Bytes_Per_Pixel = 0;  // column-major bits
  using Non_Vide = binary::Image_Non_Vide;
  static constexpr const char* kInstance = "images-binary:28";
  static constexpr std::size_t kMax_Pixels = detail::kMax_Block_Bytes;
  static std::size_t Bytes(std::size_t w, std::size_t h) {
    return (w * h + 7) / 8;
  }
  static Pixel Get(const std::uint8_t* d, std::size_t, std::size_t h,
                   std::size_t c, std::size_t r) {
    std::size_t k = c * h + r;
    return (d[k / 8] >> (k % 8)) & 1;
  }
  static void Set(std::uint8_t* d, std::size_t, std::size_t h, std::size_t c,
                  std::size_t r, Pixel v) {
    std::size_t k = c * h + r;
    auto bit = static_cast<std::uint8_t>(1u << (k % 8));
    if (v) {
      d[k / 8] |= bit;
    } else {
      d[k / 8] &= static_cast<std::uint8_t>(~bit);
    }
  }
};

template <typename Storage>
class Image {
 public:
  using Pixel_Value_Type = typename Storage::Pixel;

  Image() = default;
  // A copy shares the block and is marked until its first write.
  Image(const Image& other)
      : content_(other.content_), shallow_copy_(other.content_ != nullptr) {}
  Image& operator=(const Image& other) {
    if (this != &other) {
      content_ = other.content_;
      shallow_copy_ = content_ != nullptr;
    }
    return *this;
  }
  Image(Image&& other) noexcept
      : content_(std::move(other.content_)),
        shallow_copy_(other.shallow_copy_) {
    other.shallow_copy_ = false;
  }
  Image& operator=(Image&& other) noexcept {
    if (this != &other) {
      content_ = std::move(other.content_);
      shallow_copy_ = other.shallow_copy_;
      other.shallow_copy_ = false;
    }
    return *this;
  }

  // Largest width or height.
  static constexpr long kMax_Side = 2147483647;

  // Allocates Width x Height pixels (values undefined); raises
  // Image_Non_Vide when the image already has content, and
  // base::Constraint_Error, before allocating, for a side below 1 or above
  // kMax_Side or a block too large to address.
  void Init(long Width, long Height) {
    if (content_) {
      throw typename Storage::Non_Vide(
          std::string("images-image:39 instantiated at ") + Storage::kInstance);
    }
    Allocate(Width, Height);
  }
  // Releases the current content, then allocates as Init does. Sizes that
  // Init refuses leave the image unchanged.
  void Set_Size(long Width, long Height) {
    Block_Bytes(Width, Height);
    Release_Content();
    Allocate(Width, Height);
  }

  long Rows() const { return Block().height; }
  long Columns() const { return Block().width; }

  Pixel_Value_Type Get_Pixel(long Col, long Row) const {
    const Content& b = Block();
    Check(b, Col, Row);
    return Storage::Get(b.pixels.data(), b.width, b.height, Col - 1, Row - 1);
  }
  void Set_Pixel(long Col, long Row, const Pixel_Value_Type& Value) {
    if (shallow_copy_) Fork();
    Content& b = MutableBlock();
    Check(b, Col, Row);
    Storage::Set(b.pixels.data(), b.width, b.height, Col - 1, Row - 1, Value);
  }
  // Columns is asked for every X, so an empty image raises even for X = 0.
  void Set_Pixel_Unbounded(long X, long Y, const Pixel_Value_Type& Value) {
    const long columns = Columns();
    if (X >= 1 && X <= columns && Y >= 1 && Y <= Rows()) {
      Set_Pixel(X, Y, Value);
    }
  }
  Pixel_Value_Type Get_Pixel_Unbounded(long X, long Y,
                                       const Pixel_Value_Type& Default) const {
    const long columns = Columns();
    if (X >= 1 && X <= columns && Y >= 1 && Y <= Rows()) {
      return Get_Pixel(X, Y);
    }
    return Default;
  }

  // The stored bytes of one row, left to right: R, V, B for each colour
  // pixel, one byte for each greyscale pixel. The row is index-checked; the
  // bytes stay valid until the image is resized, released or forked.
  // Binary images pack columns and offer no rows.
  std::span<const std::uint8_t> Row_Bytes(long Row) const
      requires(Storage::kRow_Bytes_Per_Pixel > 0) {
    const Content& b = Block();
    Check(b, 1, Row);
    const std::size_t size = Row_Size(b);
    return {b.pixels.data() + static_cast<std::size_t>(Row - 1) * size, size};
  }
  // The same for writing; a marked copy forks first, as in Set_Pixel.
  std::span<std::uint8_t> Mutable_Row_Bytes(long Row) requires(
      Storage::kRow_Bytes_Per_Pixel > 0) {
    if (shallow_copy_) Fork();
    Content& b = MutableBlock();
    Check(b, 1, Row);
    const std::size_t size = Row_Size(b);
    return {b.pixels.data() + static_cast<std::size_t>(Row - 1) * size, size};
  }

  // Nearest-neighbour copy at the new size, corners aligned. Refuses the
  // sizes Init refuses.
  Image Resize(long New_Width, long New_Height) const;

  // Holders of this image's block (0 when empty).
  long Use_Count() const { return content_ ? content_.use_count() : 0; }
  bool Is_Shallow_Copy() const { return shallow_copy_; }

 private:
  struct Content {
    long width = 0;
    long height = 0;
    std::vector<std::uint8_t> pixels;
  };

  // The byte count of a width x height block, checked before anything is
  // allocated so a huge request fails cleanly instead of wrapping around.
  static std::size_t Block_Bytes(long width, long height) {
    if (width < 1 || height < 1 || width > kMax_Side || height > kMax_Side) {
      detail::Raise_Constraint("range check failed");
    }
    std::size_t pixels = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(width),
                               static_cast<std::size_t>(height), &pixels) ||
        pixels > Storage::kMax_Pixels) {
      detail::Raise_Constraint("overflow check failed");
    }
    return Storage::Bytes(static_cast<std::size_t>(width),
                          static_cast<std::size_t>(height));
  }
  void Allocate(long width, long height) {
    const std::size_t bytes = Block_Bytes(width, height);
    auto block = std::make_shared<Content>();
    block->width = width;
    block->height = height;
    block->pixels.resize(bytes);
    content_ = std::move(block);
    shallow_copy_ = false;
  }
  void Release_Content() {
    content_.reset();
    shallow_copy_ = false;
  }
  void Fork() {
    content_ = std::make_shared<Content>(*content_);
    shallow_copy_ = false;
  }
  const Content& Block() const {
    if (!content_) detail::Raise_Constraint("access check failed");
    return *content_;
  }
  Content& MutableBlock() {
    if (!content_) detail::Raise_Constraint("access check failed");
    return *content_;
  }
  static std::size_t Row_Size(const Content& b) {
    return static_cast<std::size_t>(b.width) * Storage::kRow_Bytes_Per_Pixel;
  }
  static void Check(const Content& b, long col, long row) {
    if (col < 1 || col > b.width || row < 1 || row > b.height) {
      detail::Raise_Constraint("index check failed");
    }
  }

  std::shared_ptr<Content> content_;
  bool shallow_copy_ = false;
};

template <typename Storage>
Image<Storage> Image<Storage>::Resize(long New_Width, long New_Height) const {
  Image result;
  result.Init(New_Width, New_Height);
  const float columns = static_cast<float>(Columns() - 1);
  const float rows = static_cast<float>(Rows() - 1);
  for (long i = 1; i <= New_Width; ++i) {
    // Each step rounded to single precision; a size of 1 maps to the first.
    float x = 0.0f;
    if (New_Width > 1) {
      x = static_cast<float>(i - 1) / static_cast<float>(New_Width - 1);
      x = x * columns;
    }
    long sx = std::lround(x) + 1;
    for (long j = 1; j <= New_Height; ++j) {
      float y = 0.0f;
      if (New_Height > 1) {
        y = static_cast<float>(j - 1) / static_cast<float>(New_Height - 1);
        y = y * rows;
      }
      result.Set_Pixel(i, j, Get_Pixel(sx, std::lround(y) + 1));
    }
  }
  return result;
}

namespace color {
using Pixel_Value_Type = Color_Pixel_Type;
using Unbounded_Image = Image<Color_Storage>;
}  // namespace color

namespace greyscale {
using Pixel_Value_Type = int;
using Unbounded_Image = Image<Greyscale_Storage>;
}  // namespace greyscale

namespace binary {
using Pixel_Value_Type = bool;
using Unbounded_Image = Image<Binary_Storage>;
}  // namespace binary

}  // namespace images

#endif  // IMAGING_IMAGES_H_
