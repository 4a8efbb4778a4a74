#include "catalog/thumbnail_geometry.h"

#include <cmath>
#include <string>

#include "base/exception.h"

namespace vek::filecatalog {

namespace {

[[noreturn]] void Raise(const char* what) {
  throw base::Constraint_Error(std::string("vek-filecatalog: ") + what);
}

// Rounds halves away from zero; values outside the 32-bit range (and NaN)
// do not convert.
long To_Integer(float value, const char* what) {
  if (!(value >= -2147483648.0f && value < 2147483648.0f)) Raise(what);
  return std::lround(value);
}

}  // namespace

ThumbnailGeometry ComputeThumbnailGeometry(long Width, long Height,
                                           int Pixel_Nb) {
  if (Pixel_Nb < 0) Raise("range check failed");
  const float w = static_cast<float>(Width);
  const float h = static_cast<float>(Height);
  // Each operation in its own statement so nothing is kept in a wider
  // register or fused.
  const float area = h * w;
  const float q = static_cast<float>(Pixel_Nb) / area;
  const float s = std::sqrt(q);
  const float f = 1.0f / s;
  const float tw = w / f;
  const float th = h / f;
  const float l =
      static_cast<float>(std::log(static_cast<double>(f)) / std::log(2.0));

  long k = To_Integer(l, "overflow check failed") - 1;
  if (k < 0) k = 0;
  const int scale = k >= 3 ? 8 : 1 << k;

  ThumbnailGeometry g{scale, To_Integer(tw, "overflow check failed"),
                      To_Integer(th, "overflow check failed")};
  if (static_cast<std::int64_t>(g.width) * g.height > kMaxThumbnailPixels) {
    Raise("thumbnail too large");
  }
  return g;
}

}  // namespace vek::filecatalog
