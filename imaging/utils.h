#ifndef IMAGING_UTILS_H_
#define IMAGING_UTILS_H_

#include <cstdint>

#include "imaging/images.h"
#include "jpeg/tarsel.h"

// Pictures computed from pictures: colour resizes for the thumbnails and a
// few greyscale and binary operations. Every operation but MaxContrast
// leaves its source alone and returns a new image. Arithmetic is single
// precision, each step rounded before the next, halves rounded away from
// zero, so results are bit-exact on every platform. An empty source raises
// base::Constraint_Error. No shared state: thread-safe for distinct images.
namespace utils {

enum class Direction : std::uint8_t { Left, Right };

struct Pixel_Float {
  float R;
  float V;
  float B;
};
Pixel_Float operator*(const Pixel_Float& pixel, float factor);
Pixel_Float operator*(float factor, const Pixel_Float& pixel);
Pixel_Float operator-(const Pixel_Float& pixel);
Pixel_Float operator+(const Pixel_Float& left, const Pixel_Float& right);
Pixel_Float operator-(const Pixel_Float& left, const Pixel_Float& right);

// Bilinear resize to exactly new_width x new_height. Destination pixel
// (i, j) samples the source at ((i - 1) / new_width) x Columns + 1 (and the
// same for rows), rounded to the nearest pixel; neighbours outside the
// source count as black. Raises base::Constraint_Error for a width or
// height below 1, before allocating.
images::color::Unbounded_Image Resize_Bilinear(
    const images::color::Unbounded_Image& image, long new_width,
    long new_height);
// The same mapping with a cubic kernel (a = -1) over 4 x 4 neighbours.
images::color::Unbounded_Image Resize_Bicubic(
    const images::color::Unbounded_Image& image, long new_width,
    long new_height);

// The picture as it is to be shown: image's stored pixels turned or mirrored
// as orientation says (an EXIF orientation), width and height exchanged when
// tarsel::Swaps_Axes. Every pixel is moved, none is resampled. kTop_Left
// gives a copy of image that shares its pixels.
images::color::Unbounded_Image Orient(
    const images::color::Unbounded_Image& image,
    tarsel::Orientation orientation);

// Stretches image in place so that its darkest pixel becomes 0 and its
// brightest 255; an image already spanning 0 .. 255, or uniform, is left
// unchanged.
void MaxContrast(images::greyscale::Unbounded_Image& image);
// Each pixel times right, saturated at 255; right is 0 .. 2^31 - 1.
images::greyscale::Unbounded_Image operator*(
    const images::greyscale::Unbounded_Image& left, long right);
// True where a pixel is at least threshold (0 .. 255).
images::binary::Unbounded_Image Threshold(
    const images::greyscale::Unbounded_Image& image, int threshold);
// A quarter turn, counter-clockwise (Left) or clockwise (Right).
images::greyscale::Unbounded_Image Rotate_90(
    const images::greyscale::Unbounded_Image& image, Direction direction);
// False gives 0, True 255.
images::greyscale::Unbounded_Image To_Greyscale(
    const images::binary::Unbounded_Image& image);

}  // namespace utils

#endif  // IMAGING_UTILS_H_
