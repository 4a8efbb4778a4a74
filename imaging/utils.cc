#include "imaging/utils.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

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

// Sample position of destination pixel p (1-based) out of n over a source
// axis of size pixels: ((p - 1) / n) x size + 1, each step in single
// precision. Returns the rounded position and stores the offset from it.
long Sample(long p, float n, float size, float& offset) {
  float x = static_cast<float>(p) - 1.0f;
  x = x / n;
  x = x * size;
  x = x + 1.0f;
  const long i = std::lround(x);
  offset = x - static_cast<float>(i);
  return i;
}

// One source row of a colour image, black outside it. Thread-compatible.
class Color_Row {
 public:
  Color_Row(const color::Unbounded_Image& image, long rows, long row)
      : bytes_(row >= 1 && row <= rows ? image.Row_Bytes(row)
                                       : std::span<const std::uint8_t>()) {}
  // Channel k (0 red, 1 green, 2 blue) of column c (1-based) as a float.
  float Channel(long c, int k) const {
    const std::size_t at = static_cast<std::size_t>(c - 1) * 3;
    if (c < 1 || at >= bytes_.size()) return 0.0f;
    return static_cast<float>(bytes_[at + static_cast<std::size_t>(k)]);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

Pixel_Float To_Float(const Color_Row& row, long c) {
  return Pixel_Float{row.Channel(c, 0), row.Channel(c, 1), row.Channel(c, 2)};
}

std::uint8_t To_Color(float f) {
  if (f < 0.0f) return 0;
  if (f > 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(f));
}

}  // namespace

Pixel_Float operator*(const Pixel_Float& P, float F) {
  return Pixel_Float{P.R * F, P.V * F, P.B * F};
}

Pixel_Float operator*(float F, const Pixel_Float& P) { return P * F; }

Pixel_Float operator-(const Pixel_Float& P) { return -1.0f * P; }

Pixel_Float operator+(const Pixel_Float& P1, const Pixel_Float& P2) {
  return Pixel_Float{P1.R + P2.R, P1.V + P2.V, P1.B + P2.B};
}

Pixel_Float operator-(const Pixel_Float& P1, const Pixel_Float& P2) {
  return P1 + (-P2);
}

color::Unbounded_Image Resize_Bilinear(const color::Unbounded_Image& U,
                                       long New_Width, long New_Height) {
  Check_New_Size(New_Width, New_Height);
  const long columns = U.Columns();
  const long rows = U.Rows();
  color::Unbounded_Image result;
  result.Set_Size(New_Width, New_Height);

  const float fw = static_cast<float>(New_Width);
  const float fh = static_cast<float>(New_Height);
  const float fc = static_cast<float>(columns);
  const float fr = static_cast<float>(rows);
  // Rows outer, columns inner: each pixel depends only on its own sample
  // point, so the order changes nothing but the memory walk.
  for (long jp = 1; jp <= New_Height; ++jp) {
    float dy = 0.0f;
    const long j = Sample(jp, fh, fr, dy);
    const Color_Row row_j(U, rows, j);
    const Color_Row row_j1(U, rows, j + 1);
    std::span<std::uint8_t> out = result.Mutable_Row_Bytes(jp);
    for (long ip = 1; ip <= New_Width; ++ip) {
      float dx = 0.0f;
      const long i = Sample(ip, fw, fc, dx);
      const float w1 = (1.0f - dx) * (1.0f - dy);
      const float w2 = (1.0f - dy) * dx;
      const float w3 = (1.0f - dx) * dy;
      const float w4 = dx * dy;
      std::uint8_t* pixel = &out[static_cast<std::size_t>(ip - 1) * 3];
      for (int k = 0; k < 3; ++k) {
        float v = w1 * row_j.Channel(i, k);
        v = v + w2 * row_j.Channel(i + 1, k);
        v = v + w3 * row_j1.Channel(i, k);
        v = v + w4 * row_j1.Channel(i + 1, k);
        if (v < 0.0f) v = 0.0f;
        if (v > 255.0f) v = 255.0f;
        pixel[k] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
  }
  return result;
}

color::Unbounded_Image Resize_Bicubic(const color::Unbounded_Image& U,
                                      long New_Width, long New_Height) {
  Check_New_Size(New_Width, New_Height);
  const long columns = U.Columns();
  const long rows = U.Rows();
  color::Unbounded_Image result;
  result.Set_Size(New_Width, New_Height);

  const float fw = static_cast<float>(New_Width);
  const float fh = static_cast<float>(New_Height);
  const float fc = static_cast<float>(columns);
  const float fr = static_cast<float>(rows);
  for (long jp = 1; jp <= New_Height; ++jp) {
    float e = 0.0f;
    const long j = Sample(jp, fh, fr, e);
    const Color_Row source_rows[4] = {
        Color_Row(U, rows, j - 1), Color_Row(U, rows, j),
        Color_Row(U, rows, j + 1), Color_Row(U, rows, j + 2)};
    const float ee = e * e;
    const float a2 = ((1.0f - e) * (1.0f - e)) * e;
    const float b2 = (1.0f - (ee + ee)) + ee * e;
    const float c2 = ((e + 1.0f) - ee) * e;
    const float d2 = ee * (e - 1.0f);
    std::span<std::uint8_t> out = result.Mutable_Row_Bytes(jp);
    for (long ip = 1; ip <= New_Width; ++ip) {
      float d = 0.0f;
      const long i = Sample(ip, fw, fc, d);
      const float dd = d * d;
      const float a = ((1.0f - d) * (1.0f - d)) * d;
      const float b0 = (1.0f - (dd + dd)) + dd * d;
      const float c = ((d + 1.0f) - dd) * d;
      const float d1 = dd * (1.0f - d);
      Pixel_Float r[4];
      for (int k = 0; k < 4; ++k) {
        const Color_Row& row = source_rows[k];
        r[k] = ((-(a * To_Float(row, i - 1)) + b0 * To_Float(row, i)) +
                c * To_Float(row, i + 1)) -
               d1 * To_Float(row, i + 2);
      }
      const Pixel_Float value =
          ((-(a2 * r[0]) + b2 * r[1]) + c2 * r[2]) + d2 * r[3];
      std::uint8_t* pixel = &out[static_cast<std::size_t>(ip - 1) * 3];
      pixel[0] = To_Color(value.R);
      pixel[1] = To_Color(value.V);
      pixel[2] = To_Color(value.B);
    }
  }
  return result;
}

void MaxContrast(greyscale::Unbounded_Image& Img) {
  const long rows = Img.Rows();
  const long columns = Img.Columns();
  int max_value = 0;
  int min_value = 255;
  for (long i = 1; i <= rows; ++i) {
    for (long j = 1; j <= columns; ++j) {
      const int t = Img.Get_Pixel(j, i);
      if (t >= max_value) max_value = t;
      if (t < min_value) min_value = t;
    }
  }
  if ((max_value == 255 && min_value == 0) || min_value == max_value) return;
  const float span = static_cast<float>(max_value - min_value);
  for (long i = 1; i <= rows; ++i) {
    for (long j = 1; j <= columns; ++j) {
      const int t = Img.Get_Pixel(j, i);
      float v = static_cast<float>(t - min_value) / span;
      v = v * 255.0f;
      Img.Set_Pixel(j, i, static_cast<int>(std::lround(v)));
    }
  }
}

greyscale::Unbounded_Image operator*(const greyscale::Unbounded_Image& Left,
                                     long Right) {
  if (Right < 0 || Right > INT_MAX) Raise_Constraint("range check failed");
  const long columns = Left.Columns();
  const long rows = Left.Rows();
  greyscale::Unbounded_Image result;
  result.Set_Size(columns, rows);
  for (long i = 1; i <= columns; ++i) {
    for (long j = 1; j <= rows; ++j) {
      const std::int64_t product =
          static_cast<std::int64_t>(Left.Get_Pixel(i, j)) * Right;
      result.Set_Pixel(i, j, product > 255 ? 255 : static_cast<int>(product));
    }
  }
  return result;
}

binary::Unbounded_Image Threshold(const greyscale::Unbounded_Image& Img,
                                  int Seuil) {
  if (Seuil < 0 || Seuil > 255) Raise_Constraint("range check failed");
  const long columns = Img.Columns();
  const long rows = Img.Rows();
  binary::Unbounded_Image result;
  result.Set_Size(columns, rows);
  for (long i = 1; i <= columns; ++i) {
    for (long j = 1; j <= rows; ++j) {
      result.Set_Pixel(i, j, Img.Get_Pixel(i, j) >= Seuil);
    }
  }
  return result;
}

greyscale::Unbounded_Image Rotate_90(const greyscale::Unbounded_Image& Img,
                                     Direction Dir) {
  const long width = Img.Columns();
  const long height = Img.Rows();
  greyscale::Unbounded_Image result;
  result.Set_Size(height, width);
  for (long i = 1; i <= width; ++i) {
    for (long j = 1; j <= height; ++j) {
      if (Dir == Direction::Left) {
        result.Set_Pixel(j, width + 1 - i, Img.Get_Pixel(i, j));
      } else {
        result.Set_Pixel(height + 1 - j, i, Img.Get_Pixel(i, j));
      }
    }
  }
  return result;
}

greyscale::Unbounded_Image To_Greyscale(const binary::Unbounded_Image& Img) {
  const long columns = Img.Columns();
  const long rows = Img.Rows();
  greyscale::Unbounded_Image result;
  result.Set_Size(columns, rows);
  for (long i = 1; i <= columns; ++i) {
    for (long j = 1; j <= rows; ++j) {
      result.Set_Pixel(i, j, Img.Get_Pixel(i, j) ? 255 : 0);
    }
  }
  return result;
}

}  // namespace utils
