/*
 * Image operations over the images::color, greyscale and binary image types: two colour resizes, a
 * contrast stretch, an integer gain, a threshold, a 90-degree turn, a reorientation and a
 * binary-to-grey conversion. Both resizes go through Resample, which maps each target pixel to a
 * rounded source pixel plus a fractional offset and asks a per-row filter for its value. Color_Row
 * supplies source samples as floats, black outside the image, and To_Color rounds the result and
 * clamps it to a byte. The Pixel_Float operators give the per-channel arithmetic that the cubic
 * filter combines with. Positions are 1-based (column, row) except inside Orient, which counts
 * from 0.
 */
#include "imaging/utils.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace utils {

namespace {

namespace color = images::color;
namespace greyscale = images::greyscale;
namespace binary = images::binary;

[[noreturn]] void Raise_Constraint(const char* what) {
  throw base::Constraint_Error(std::string("utils: ") + what);
}

void Check_New_Size(long width, long height) {
  if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) {
    Raise_Constraint("range check failed");
  }
}

// Sample position of destination pixel position (1-based) out of steps over
// a source axis of size pixels: ((position - 1) / steps) x size + 1, each
// step in single precision. Returns the rounded position and stores the
// offset from it.
long Sample(long position, float steps, float size, float& offset) {
  // Take 4 source columns stretched to 8. Position 3 gives 2 / 8 x 4 + 1 = 2.0, so pixel 2 with
  // offset 0. Position 4 gives 2.5, which lround takes to 3, so the offset is -0.5. Rounding to
  // nearest keeps every offset within -0.5 .. 0.5.
  float coordinate = static_cast<float>(position) - 1.0f;
  coordinate = coordinate / steps;
  coordinate = coordinate * size;
  coordinate = coordinate + 1.0f;
  const long nearest = std::lround(coordinate);
  offset = coordinate - static_cast<float>(nearest);
  return nearest;
}

// One source row of a colour image, black outside it. Thread-compatible.
class Color_Row {
 public:
  // A row outside 1 .. rows holds an empty span, so every Channel call on it gives 0, and filters
  // reaching past the top or bottom edge read black.
  Color_Row(const color::Unbounded_Image& image, long rows, long row)
      : bytes_(row >= 1 && row <= rows ? image.Row_Bytes(row)
                                       : std::span<const std::uint8_t>()) {}
  // Channel k (0 red, 1 green, 2 blue) of column c (1-based) as a float.
  float Channel(long column, int k) const {
    const std::size_t at = static_cast<std::size_t>(column - 1) * 3;
    // Columns left of 1 or past the row's end read as 0, which covers the filters' reach beyond
    // the left and right edges.
    if (column < 1 || at >= bytes_.size()) return 0.0f;
    return static_cast<float>(bytes_[at + static_cast<std::size_t>(k)]);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

Pixel_Float To_Float(const Color_Row& row, long column) {
  return Pixel_Float{row.Channel(column, 0), row.Channel(column, 1),
                     row.Channel(column, 2)};
}

std::uint8_t To_Color(float factor) {
  // The value is clamped before rounding, so filter overshoot gives 0 or 255 instead of wrapping:
  // -3 gives 0, 254.6 gives 255 and 300 gives 255.
  if (factor < 0.0f) return 0;
  if (factor > 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(factor));
}

// The cubic weights of the four samples before, at, after and beyond a
// sample point offset from its nearest pixel, the same along either axis.
struct Cubic_Weights {
  float before, at, after, beyond;

  // The weighted sum, the first sample entering negated.
  Pixel_Float Combine(const Pixel_Float& sample_before,
                      const Pixel_Float& sample_at,
                      const Pixel_Float& sample_after,
                      const Pixel_Float& sample_beyond) const {
    return ((-(before * sample_before) + at * sample_at) +
            after * sample_after) +
           beyond * sample_beyond;
  }
};

Cubic_Weights Cubic(float offset) {
  const float offset_squared = offset * offset;
  // At offset 0 the weights are 0, 1, 0, 0, so a sample point on a source pixel copies that pixel.
  // At 0.5 they are 0.125, 0.625, 0.625 and -0.125, and with the first negated by Combine they sum
  // to 1.
  return {((1.0f - offset) * (1.0f - offset)) * offset,
          (1.0f - (offset_squared + offset_squared)) + offset_squared * offset,
          ((offset + 1.0f) - offset_squared) * offset,
          offset_squared * (offset - 1.0f)};
}

// The walk both resizes share: every target pixel maps to a sample point in
// the source, rounded to a pixel plus an offset. make_row_filter(source_row,
// row_offset) sets up what one target row reads and returns the filter that
// turns (source_column, column_offset) into that pixel's unclamped value.
// Rows outer, columns inner: each pixel depends only on its own sample point,
// so the order changes nothing but the memory walk.
template <typename Row_Filter_Maker>
color::Unbounded_Image Resample(const color::Unbounded_Image& image,
                                long new_width, long new_height,
                                Row_Filter_Maker make_row_filter) {
  // The size is checked before Set_Size, so a bad size allocates nothing.
  Check_New_Size(new_width, new_height);
  color::Unbounded_Image result;
  result.Set_Size(new_width, new_height);

  const float float_new_width = static_cast<float>(new_width);
  const float float_new_height = static_cast<float>(new_height);
  const float float_columns = static_cast<float>(image.Columns());
  const float float_rows = static_cast<float>(image.Rows());
  for (long target_row = 1; target_row <= new_height; ++target_row) {
    float row_offset = 0.0f;
    const long source_row =
        Sample(target_row, float_new_height, float_rows, row_offset);
    // The filter is built once per target row, so the source-row lookups and any row weights are
    // shared by every column of that row.
    const auto filter = make_row_filter(source_row, row_offset);
    std::span<std::uint8_t> out = result.Mutable_Row_Bytes(target_row);
    for (long target_column = 1; target_column <= new_width; ++target_column) {
      float column_offset = 0.0f;
      const long source_column =
          Sample(target_column, float_new_width, float_columns, column_offset);
      const Pixel_Float value = filter(source_column, column_offset);
      // Colour pixels are three bytes each within a row, the same layout Color_Row reads.
      std::uint8_t* pixel =
          &out[static_cast<std::size_t>(target_column - 1) * 3];
      pixel[0] = To_Color(value.R);
      pixel[1] = To_Color(value.V);
      pixel[2] = To_Color(value.B);
    }
  }
  return result;
}

}  // namespace

Pixel_Float operator*(const Pixel_Float& pixel, float factor) {
  return Pixel_Float{pixel.R * factor, pixel.V * factor, pixel.B * factor};
}

Pixel_Float operator*(float factor, const Pixel_Float& pixel) {
  return pixel * factor;
}

// Negation and subtraction are built from scaling and addition, the forms Cubic_Weights::Combine
// uses.
Pixel_Float operator-(const Pixel_Float& pixel) { return -1.0f * pixel; }

Pixel_Float operator+(const Pixel_Float& left, const Pixel_Float& right) {
  return Pixel_Float{left.R + right.R, left.V + right.V, left.B + right.B};
}

Pixel_Float operator-(const Pixel_Float& left, const Pixel_Float& right) {
  return left + (-right);
}

color::Unbounded_Image Resize_Bilinear(const color::Unbounded_Image& image,
                                       long new_width, long new_height) {
  const long rows = image.Rows();
  return Resample(
      image, new_width, new_height,
      [&image, rows](long source_row, float row_offset) {
        // The filter keeps the source row at the sample point and the row below it, and Color_Row
        // makes a row past the last one read as black.
        return [upper_row = Color_Row(image, rows, source_row),
                lower_row = Color_Row(image, rows, source_row + 1),
                row_offset](long source_column, float column_offset) {
          // The four weights are products of (1 - offset) and offset along each axis, so they
          // always sum to 1. Column offset 0.25 and row offset 0.5 give 0.375, 0.125, 0.375 and
          // 0.125.
          const float weight_here =
              (1.0f - column_offset) * (1.0f - row_offset);
          const float weight_right = (1.0f - row_offset) * column_offset;
          const float weight_below = (1.0f - column_offset) * row_offset;
          const float weight_below_right = column_offset * row_offset;
          float channels[3];
          for (int k = 0; k < 3; ++k) {
            float channel = weight_here * upper_row.Channel(source_column, k);
            channel = channel +
                      weight_right * upper_row.Channel(source_column + 1, k);
            channel =
                channel + weight_below * lower_row.Channel(source_column, k);
            channel = channel + weight_below_right *
                                    lower_row.Channel(source_column + 1, k);
            channels[k] = channel;
          }
          return Pixel_Float{channels[0], channels[1], channels[2]};
        };
      });
}

color::Unbounded_Image Resize_Bicubic(const color::Unbounded_Image& image,
                                      long new_width, long new_height) {
  const long rows = image.Rows();
  return Resample(image, new_width, new_height,
                  [&image, rows](long source_row, float row_offset) {
                    // Rows source_row - 1 .. source_row + 2 and their vertical weights are fixed
                    // once per target row.
                    return [source_rows =
                                std::array<Color_Row, 4>{
                                    Color_Row(image, rows, source_row - 1),
                                    Color_Row(image, rows, source_row),
                                    Color_Row(image, rows, source_row + 1),
                                    Color_Row(image, rows, source_row + 2)},
                            row_weights = Cubic(row_offset)](
                               long source_column, float column_offset) {
                      const Cubic_Weights weights = Cubic(column_offset);
                      Pixel_Float row_values[4];
                      // Each of the four rows is first combined across four columns with the
                      // horizontal weights, which change per pixel. The four results are then
                      // combined down the column with the row weights.
                      for (int k = 0; k < 4; ++k) {
                        const Color_Row& row = source_rows[k];
                        row_values[k] =
                            weights.Combine(To_Float(row, source_column - 1),
                                            To_Float(row, source_column),
                                            To_Float(row, source_column + 1),
                                            To_Float(row, source_column + 2));
                      }
                      return row_weights.Combine(row_values[0], row_values[1],
                                                 row_values[2], row_values[3]);
                    };
                  });
}

void MaxContrast(greyscale::Unbounded_Image& image) {
  const long rows = image.Rows();
  const long columns = image.Columns();
  // Starting max at 0 and min at 255 lets the first pixel set both.
  int max_value = 0;
  int min_value = 255;
  for (long row = 1; row <= rows; ++row) {
    for (long column = 1; column <= columns; ++column) {
      const int level = image.Get_Pixel(column, row);
      if (level >= max_value) max_value = level;
      if (level < min_value) min_value = level;
    }
  }
  // Nothing changes when the levels already span 0 .. 255. A flat image is also left alone, since
  // span would be 0 and the stretch would divide by zero.
  if ((max_value == 255 && min_value == 0) || min_value == max_value) return;
  const float span = static_cast<float>(max_value - min_value);
  for (long row = 1; row <= rows; ++row) {
    for (long column = 1; column <= columns; ++column) {
      const int level = image.Get_Pixel(column, row);
      // The stretch maps min .. max linearly onto 0 .. 255. With levels 50 .. 150, level 100
      // becomes 50 / 100 x 255 = 127.5, which lround takes to 128.
      float stretched = static_cast<float>(level - min_value) / span;
      stretched = stretched * 255.0f;
      image.Set_Pixel(column, row, static_cast<int>(std::lround(stretched)));
    }
  }
}

greyscale::Unbounded_Image operator*(const greyscale::Unbounded_Image& left,
                                     long right) {
  if (right < 0 || right > INT_MAX) Raise_Constraint("range check failed");
  const long columns = left.Columns();
  const long rows = left.Rows();
  greyscale::Unbounded_Image result;
  result.Set_Size(columns, rows);
  for (long column = 1; column <= columns; ++column) {
    for (long row = 1; row <= rows; ++row) {
      // The product is formed in 64 bits, where 255 x INT_MAX fits, and saturates at 255: level
      // 100 times 3 gives 255.
      const std::int64_t product =
          static_cast<std::int64_t>(left.Get_Pixel(column, row)) * right;
      result.Set_Pixel(column, row,
                       product > 255 ? 255 : static_cast<int>(product));
    }
  }
  return result;
}

binary::Unbounded_Image Threshold(const greyscale::Unbounded_Image& image,
                                  int threshold) {
  if (threshold < 0 || threshold > 255) Raise_Constraint("range check failed");
  const long columns = image.Columns();
  const long rows = image.Rows();
  binary::Unbounded_Image result;
  result.Set_Size(columns, rows);
  for (long column = 1; column <= columns; ++column) {
    for (long row = 1; row <= rows; ++row) {
      // Levels at or above the threshold become true, so threshold 0 makes every pixel true.
      result.Set_Pixel(column, row, image.Get_Pixel(column, row) >= threshold);
    }
  }
  return result;
}

greyscale::Unbounded_Image Rotate_90(const greyscale::Unbounded_Image& image,
                                     Direction direction) {
  const long width = image.Columns();
  const long height = image.Rows();
  greyscale::Unbounded_Image result;
  // Width and height trade places.
  result.Set_Size(height, width);
  for (long column = 1; column <= width; ++column) {
    for (long row = 1; row <= height; ++row) {
      // Left sends source (column, row) to (row, width + 1 - column), so the top-left pixel of a 3
      // x 2 image lands at (1, 3), the bottom-left of the 2 x 3 result, which is a
      // counter-clockwise turn. Right sends it to (height + 1 - row, column), the top-right, which
      // is a clockwise turn.
      if (direction == Direction::Left) {
        result.Set_Pixel(row, width + 1 - column, image.Get_Pixel(column, row));
      } else {
        result.Set_Pixel(height + 1 - row, column,
                         image.Get_Pixel(column, row));
      }
    }
  }
  return result;
}

color::Unbounded_Image Orient(const color::Unbounded_Image& image,
                              tarsel::Orientation orientation) {
  using tarsel::Orientation;
  const long width = image.Columns();
  const long height = image.Rows();
  if (orientation == Orientation::kTop_Left) return image;
  const bool swaps = tarsel::Swaps_Axes(orientation);
  color::Unbounded_Image result;
  // When the orientation swaps axes, the result is height wide and width high.
  result.Set_Size(swaps ? height : width, swaps ? width : height);
  // Source row pointers are looked up once, so the inner loop indexes raw bytes instead of calling
  // Row_Bytes for every pixel.
  std::vector<const std::uint8_t*> source_rows(
      static_cast<std::size_t>(height));
  for (long row = 0; row < height; ++row) {
    source_rows[static_cast<std::size_t>(row)] =
        image.Row_Bytes(row + 1).data();
  }
  const long result_width = result.Columns();
  const long result_height = result.Rows();
  for (long line = 0; line < result_height; ++line) {
    // The source pixel of shown pixel (x, line), counted from 0, is
    // (column + x * column_step, row + x * row_step).
    long column = 0;
    long column_step = 0;
    long row = 0;
    long row_step = 0;
    switch (orientation) {
      case Orientation::kTop_Left:
        column_step = 1;
        row = line;
        break;
      case Orientation::kTop_Right:
        column = width - 1;
        column_step = -1;
        row = line;
        break;
      case Orientation::kBottom_Right:
        column = width - 1;
        column_step = -1;
        row = height - 1 - line;
        break;
      case Orientation::kBottom_Left:
        column_step = 1;
        row = height - 1 - line;
        break;
      case Orientation::kLeft_Top:
        column = line;
        row_step = 1;
        break;
      case Orientation::kRight_Top:
        column = line;
        row = height - 1;
        row_step = -1;
        break;
      case Orientation::kRight_Bottom:
        column = width - 1 - line;
        row = height - 1;
        row_step = -1;
        break;
      case Orientation::kLeft_Bottom:
        column = width - 1 - line;
        row_step = 1;
        break;
    }
    std::uint8_t* target = result.Mutable_Row_Bytes(line + 1).data();
    for (long x = 0; x < result_width; ++x) {
      const std::uint8_t* pixel =
          source_rows[static_cast<std::size_t>(row)] + 3 * column;
      target[0] = pixel[0];
      target[1] = pixel[1];
      target[2] = pixel[2];
      target += 3;
      column += column_step;
      row += row_step;
    }
  }
  return result;
}

greyscale::Unbounded_Image To_Greyscale(const binary::Unbounded_Image& image) {
  const long columns = image.Columns();
  const long rows = image.Rows();
  greyscale::Unbounded_Image result;
  result.Set_Size(columns, rows);
  for (long column = 1; column <= columns; ++column) {
    for (long row = 1; row <= rows; ++row) {
      // True becomes 255 and false becomes 0.
      result.Set_Pixel(column, row, image.Get_Pixel(column, row) ? 255 : 0);
    }
  }
  return result;
}

}  // namespace utils
