#ifndef CATALOG_THUMBNAIL_GEOMETRY_H_
#define CATALOG_THUMBNAIL_GEOMETRY_H_

#include <cstdint>

namespace vek::filecatalog {

// Largest thumbnail (width times height) a budget may ask for: one request
// must not make the server allocate gigabytes.
inline constexpr std::int64_t kMaxThumbnailPixels = 100000000;

// The decode reduction and the final size of a thumbnail.
struct ThumbnailGeometry {
  int scale;    // the picture is decoded at 1/scale: 1, 2, 4 or 8
  long width;   // thumbnail columns, may be 0 for extreme proportions
  long height;  // thumbnail rows, may be 0 for extreme proportions
};

// Turns a pixel budget into the thumbnail of a width x height picture that
// keeps its proportions and has about pixel_budget pixels. Every step is
// single-precision, rounded before the next. Raises base::Constraint_Error
// for a negative budget, for a budget of 0 (the reduction is infinite), for
// a size that does not convert to an integer, and for a thumbnail of more
// than kMaxThumbnailPixels pixels. Pure function; thread-safe.
ThumbnailGeometry ComputeThumbnailGeometry(long width, long height,
                                           int pixel_budget);

}  // namespace vek::filecatalog

#endif  // CATALOG_THUMBNAIL_GEOMETRY_H_
