#ifndef IMAGING_UTILS_H_
#define IMAGING_UTILS_H_

#include <cstdint>

#include "imaging/images.h"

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
Pixel_Float operator*(const Pixel_Float& P, float F);
Pixel_Float operator*(float F, const Pixel_Float& P);
Pixel_Float operator-(const Pixel_Float& P);
Pixel_Float operator+(const Pixel_Float& P1, const Pixel_Float& P2);
Pixel_Float operator-(const Pixel_Float& P1, const Pixel_Float& P2);

// Bilinear resize to exactly New_Width x New_Height. Destination pixel
// (i, j) samples the source at ((i - 1) / New_Width) x Columns + 1 (and the
// same for rows), rounded to the nearest pixel; neighbours outside the
// source count as black. Raises base::Constraint_Error for a width or
// height below 1, before allocating.
images::color::Unbounded_Image Resize_Bilinear(
    const images::color::Unbounded_Image& U, long New_Width, long New_Height);
// The same mapping with a cubic kernel (a = -1) over 4 x 4 neighbours.
images::color::Unbounded_Image Resize_Bicubic(
    const images::color::Unbounded_Image& U, long New_Width, long New_Height);

// Stretches Img in place so that its darkest pixel becomes 0 and its
// brightest 255; an image already spanning 0 .. 255, or uniform, is left
// unchanged.
void MaxContrast(images::greyscale::Unbounded_Image& Img);
// Each pixel times Right, saturated at 255. Right must be 0 .. 2^31 - 1.
images::greyscale::Unbounded_Image operator*(
    const images::greyscale::Unbounded_Image& Left, long Right);
// True where a pixel is at least Seuil (0 .. 255).
images::binary::Unbounded_Image Threshold(
    const images::greyscale::Unbounded_Image& Img, int Seuil);
// A quarter turn, counter-clockwise (Left) or clockwise (Right).
images::greyscale::Unbounded_Image Rotate_90(
    const images::greyscale::Unbounded_Image& Img, Direction Dir);
// False gives 0, True 255.
images::greyscale::Unbounded_Image To_Greyscale(
    const images::binary::Unbounded_Image& Img);

}  // namespace utils

#endif  // IMAGING_UTILS_H_
