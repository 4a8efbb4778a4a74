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

ThumbnailGeometry ComputeThumbnailGeometry(long width, long height,
                                           int pixel_budget) {
  if (pixel_budget < 0) Raise("range check failed");
  const float float_width = static_cast<float>(width);
  const float float_height = static_cast<float>(height);
  // Each operation in its own statement so nothing is kept in a wider
  // register or fused.
  const float area = float_height * float_width;
  const float budget_ratio = static_cast<float>(pixel_budget) / area;
  const float root = std::sqrt(budget_ratio);
  const float factor = 1.0f / root;
  const float thumb_width = float_width / factor;
  const float thumb_height = float_height / factor;
  const float halvings =
      static_cast<float>(std::log(static_cast<double>(factor)) / std::log(2.0));

  long k = To_Integer(halvings, "overflow check failed") - 1;
  if (k < 0) k = 0;
  const int scale = k >= 3 ? 8 : 1 << k;

  ThumbnailGeometry geometry{scale,
                             To_Integer(thumb_width, "overflow check failed"),
                             To_Integer(thumb_height, "overflow check failed")};
  if (static_cast<std::int64_t>(geometry.width) * geometry.height >
      kMaxThumbnailPixels) {
    Raise("thumbnail too large");
  }
  return geometry;
}

}  // namespace vek::filecatalog
