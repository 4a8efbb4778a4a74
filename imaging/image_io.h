#ifndef IMAGING_IMAGE_IO_H_
#define IMAGING_IMAGE_IO_H_

#include <cstdint>
#include <string>

#include "imaging/images.h"
#include "imaging/ppm_io.h"
#include "jpeg/tarsel.h"

// Image files: JPEG through tarsel for colour and greyscale images, portable
// pixmaps through quadrel::ppm_io for greyscale and binary images. No shared
// state; every call has its own file, so calls may run on different threads
// at once. Thread-safe.
namespace image_io {

// Decodes the JPEG file at 1/scale (1, 2, 4 or 8) into image; a one-component
// file gives grey pixels (v, v, v). image is left untouched unless the whole
// picture was read. Raises tarsel::Jpeg_Exception ("tarsel:195" for a
// missing, unreadable (the cause kUnreadable) or non-JPEG file, "tarsel:216"
// for a decoding error) and tarsel::Unknown_Jpeg_Type (neither 1 nor 3
// components); the file is closed in every case.
void Read_Jpeg_Image(const std::string& file_name,
                     images::color::Unbounded_Image& image, int scale);
// The same from a file the caller holds open, read from its start; the
// descriptor stays the caller's and open.
void Read_Jpeg_Image(int file_descriptor, images::color::Unbounded_Image& image,
                     int scale);
// Both, giving also the orientation of the file's EXIF data
// (tarsel::Get_Orientation of the same decoder); image holds the pixels as
// stored, not turned.
void Read_Jpeg_Image(const std::string& file_name,
                     images::color::Unbounded_Image& image, int scale,
                     tarsel::Orientation& orientation);
void Read_Jpeg_Image(int file_descriptor, images::color::Unbounded_Image& image,
                     int scale, tarsel::Orientation& orientation);
// The same into a greyscale image: a colour pixel becomes the truncated
// mean of its three samples.
void Read_Jpeg_Image(const std::string& file_name,
                     images::greyscale::Unbounded_Image& image, int scale);

// Writes image as a three-component JPEG file (quality 75). Raises
// tarsel::Jpeg_Exception; the file may then be incomplete.
void Write_Jpeg_Image(const std::string& file_name,
                      const images::color::Unbounded_Image& image);
void Write_Jpeg_Image(const std::string& file_name,
                      const images::greyscale::Unbounded_Image& image);

// Pixmaps. Every read failure raises quadrel::ppm_io::Not_A_PPM_File_Error
// ("quadrel-ppm_io:604 instantiated at image_io:45" for greyscale,
// "... image_io:136" for binary) after writing the first failure's name and
// call stack to standard output. A greyscale pixel is the truncated mean of
// the pixmap's three samples; a binary pixel is True exactly when red is
// 255. Writes pass failures on unchanged after closing the file.
void Read_PPM(const std::string& name,
              images::greyscale::Unbounded_Image& image);
void Read_PPM(const std::string& name, images::binary::Unbounded_Image& image);
void Write_PPM(const std::string& name,
               quadrel::Pixel_Value_Type max_pixel_value,
               quadrel::Column_Index_Type columns, quadrel::Row_Index_Type rows,
               quadrel::ppm_io::Pixel_Value_Storage_Type store_pixel_values_as,
               const images::greyscale::Unbounded_Image& image);
void Write_PPM(const std::string& name,
               quadrel::Pixel_Value_Type max_pixel_value,
               quadrel::Column_Index_Type columns, quadrel::Row_Index_Type rows,
               quadrel::ppm_io::Pixel_Value_Storage_Type store_pixel_values_as,
               const images::binary::Unbounded_Image& image);

// Read_PPM of file_name.
void Read_Image(const std::string& file_name,
                images::greyscale::Unbounded_Image& image);
void Read_Image(const std::string& file_name,
                images::binary::Unbounded_Image& image);
// Write_PPM with maximum 255, the image's size and ASCII data ("P3").
void Write_Image(const std::string& file_name,
                 const images::greyscale::Unbounded_Image& image);
void Write_Image(const std::string& file_name,
                 const images::binary::Unbounded_Image& image);

}  // namespace image_io

#endif  // IMAGING_IMAGE_IO_H_
