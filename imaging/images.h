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
// The source position (1-based) nearest to target position out of
// new_size, over an axis whose last position is last_offset past the
// first. Each step is rounded to single precision; a size of 1 maps to the
// first.
inline long Nearest_Source(long position, long new_size, float last_offset) {
  float offset = 0.0f;
  if (new_size > 1) {
    offset =
        static_cast<float>(position - 1) / static_cast<float>(new_size - 1);
    offset = offset * last_offset;
  }
  return std::lround(offset) + 1;
}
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
  static std::size_t Bytes(std::size_t width, std::size_t height) {
    return width * height * 3;
  }
  static Pixel Get(const std::uint8_t* data, std::size_t width, std::size_t,
                   std::size_t column, std::size_t row) {
    const std::uint8_t* pixel = data + (row * width + column) * 3;
    return Pixel{pixel[0], pixel[1], pixel[2]};
  }
  static void Set(std::uint8_t* data, std::size_t width, std::size_t,
                  std::size_t column, std::size_t row,
                  const Pixel& pixel_value) {
    if (static_cast<std::uint16_t>(pixel_value.R) > 255 ||
        static_cast<std::uint16_t>(pixel_value.V) > 255 ||
        static_cast<std::uint16_t>(pixel_value.B) > 255) {
      detail::Raise_Constraint("range check failed");
    }
    std::uint8_t* pixel = data + (row * width + column) * 3;
    pixel[0] = static_cast<std::uint8_t>(pixel_value.R);
    pixel[1] = static_cast<std::uint8_t>(pixel_value.V);
    pixel[2] = static_cast<std::uint8_t>(pixel_value.B);
  }
};

struct Greyscale_Storage {
  using Pixel = int;  // 0 .. 255
  static constexpr std::size_t kRow_Bytes_Per_Pixel = 1;
  using Non_Vide = greyscale::Image_Non_Vide;
  static constexpr const char* kInstance = "images-greyscale:28";
  static constexpr std::size_t kMax_Pixels = detail::kMax_Block_Bytes;
  static std::size_t Bytes(std::size_t width, std::size_t height) {
    return width * height;
  }
  static Pixel Get(const std::uint8_t* data, std::size_t width, std::size_t,
                   std::size_t column, std::size_t row) {
    return data[row * width + column];
  }
  static void Set(std::uint8_t* data, std::size_t width, std::size_t,
                  std::size_t column, std::size_t row, Pixel pixel_value) {
    if (pixel_value < 0 || pixel_value > 255)
      detail::Raise_Constraint("range check failed");
    data[row * width + column] = static_cast<std::uint8_t>(pixel_value);
  }
};

struct Binary_Storage {
  using Pixel = bool;
  static constexpr std::size_t kRow_Bytes_Per_Pixel = 0;  // column-major bits
  using Non_Vide = binary::Image_Non_Vide;
  static constexpr const char* kInstance = "images-binary:28";
  static constexpr std::size_t kMax_Pixels = detail::kMax_Block_Bytes;
  static std::size_t Bytes(std::size_t width, std::size_t height) {
    return (width * height + 7) / 8;
  }
  static Pixel Get(const std::uint8_t* data, std::size_t, std::size_t height,
                   std::size_t column, std::size_t row) {
    std::size_t k = column * height + row;
    return (data[k / 8] >> (k % 8)) & 1;
  }
  static void Set(std::uint8_t* data, std::size_t, std::size_t height,
                  std::size_t column, std::size_t row, Pixel pixel_value) {
    std::size_t k = column * height + row;
    auto bit = static_cast<std::uint8_t>(1u << (k % 8));
    if (pixel_value) {
      data[k / 8] |= bit;
    } else {
      data[k / 8] &= static_cast<std::uint8_t>(~bit);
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

  // Allocates width x height pixels (values undefined); raises
  // Image_Non_Vide when the image already has content, and
  // base::Constraint_Error, before allocating, for a side below 1 or above
  // kMax_Side or a block too large to address.
  void Init(long width, long height) {
    if (content_) {
      throw typename Storage::Non_Vide(
          std::string("images-image:39 instantiated at ") + Storage::kInstance);
    }
    Allocate(width, height);
  }
  // Releases the current content, then allocates as Init does. Sizes that
  // Init refuses leave the image unchanged.
  void Set_Size(long width, long height) {
    Block_Bytes(width, height);
    Release_Content();
    Allocate(width, height);
  }

  long Rows() const { return Block().height; }
  long Columns() const { return Block().width; }

  Pixel_Value_Type Get_Pixel(long column, long row) const {
    const Content& block = Block();
    Check(block, column, row);
    return Storage::Get(block.pixels.data(), block.width, block.height,
                        column - 1, row - 1);
  }
  void Set_Pixel(long column, long row, const Pixel_Value_Type& value) {
    if (shallow_copy_) Fork();
    Content& block = MutableBlock();
    Check(block, column, row);
    Storage::Set(block.pixels.data(), block.width, block.height, column - 1,
                 row - 1, value);
  }
  // Columns is asked for every column, so an empty image raises even for column
  // 0.
  void Set_Pixel_Unbounded(long column, long row,
                           const Pixel_Value_Type& value) {
    const long columns = Columns();
    if (column >= 1 && column <= columns && row >= 1 && row <= Rows()) {
      Set_Pixel(column, row, value);
    }
  }
  Pixel_Value_Type Get_Pixel_Unbounded(
      long column, long row, const Pixel_Value_Type& default_value) const {
    const long columns = Columns();
    if (column >= 1 && column <= columns && row >= 1 && row <= Rows()) {
      return Get_Pixel(column, row);
    }
    return default_value;
  }

  // The stored bytes of one row, left to right: R, V, B for each colour
  // pixel, one byte for each greyscale pixel. The row is index-checked; the
  // bytes stay valid until the image is resized, released or forked.
  // Binary images pack columns and offer no rows.
  std::span<const std::uint8_t> Row_Bytes(long row) const
      requires(Storage::kRow_Bytes_Per_Pixel > 0) {
    const Content& block = Block();
    Check(block, 1, row);
    const std::size_t size = Row_Size(block);
    return {block.pixels.data() + static_cast<std::size_t>(row - 1) * size,
            size};
  }
  // The same for writing; a marked copy forks first, as in Set_Pixel.
  std::span<std::uint8_t> Mutable_Row_Bytes(long row) requires(
      Storage::kRow_Bytes_Per_Pixel > 0) {
    if (shallow_copy_) Fork();
    Content& block = MutableBlock();
    Check(block, 1, row);
    const std::size_t size = Row_Size(block);
    return {block.pixels.data() + static_cast<std::size_t>(row - 1) * size,
            size};
  }

  // Nearest-neighbour copy at the new size, corners aligned. Refuses the
  // sizes Init refuses.
  Image Resize(long new_width, long new_height) const;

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
  static std::size_t Row_Size(const Content& block) {
    return static_cast<std::size_t>(block.width) *
           Storage::kRow_Bytes_Per_Pixel;
  }
  static void Check(const Content& block, long column, long row) {
    if (column < 1 || column > block.width || row < 1 || row > block.height) {
      detail::Raise_Constraint("index check failed");
    }
  }

  std::shared_ptr<Content> content_;
  bool shallow_copy_ = false;
};

template <typename Storage>
Image<Storage> Image<Storage>::Resize(long new_width, long new_height) const {
  Image result;
  result.Init(new_width, new_height);
  const float columns = static_cast<float>(Columns() - 1);
  const float rows = static_cast<float>(Rows() - 1);
  for (long column = 1; column <= new_width; ++column) {
    const long source_column =
        detail::Nearest_Source(column, new_width, columns);
    for (long row = 1; row <= new_height; ++row) {
      result.Set_Pixel(column, row,
                       Get_Pixel(source_column, detail::Nearest_Source(
                                                    row, new_height, rows)));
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
