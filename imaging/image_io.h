#ifndef IMAGING_IMAGE_IO_H_
#define IMAGING_IMAGE_IO_H_

#include <cstdint>
#include <string>

#include "imaging/images.h"
#include "imaging/ppm_io.h"

// Image files: JPEG through tarsel for colour and greyscale images, portable
// pixmaps through quadrel::ppm_io for greyscale and binary images. No shared
// state; every call has its own file, so calls may run on different threads
// at once. Thread-safe.
namespace image_io {

// Decodes the JPEG file at 1/Scale (1, 2, 4 or 8) into Img; a one-component
// file gives grey pixels (v, v, v). Img is left untouched unless the whole
// picture was read. Raises tarsel::Jpeg_Exception ("tarsel:195" for a
// missing or non-JPEG file, "tarsel:216" for a decoding error) and
// tarsel::Unknown_Jpeg_Type (neither 1 nor 3 components); the file is
// closed in every case.
void Read_Jpeg_Image(const std::string& Filename,
                     images::color::Unbounded_Image& Img, int Scale);
// The same into a greyscale image: a colour pixel becomes the truncated
// mean of its three samples.
void Read_Jpeg_Image(const std::string& Filename,
                     images::greyscale::Unbounded_Image& Img, int Scale);

// Writes Img as a three-component JPEG file (quality 75). Raises
// tarsel::Jpeg_Exception; the file may then be incomplete.
void Write_Jpeg_Image(const std::string& Filename,
                      const images::color::Unbounded_Image& Img);
void Write_Jpeg_Image(const std::string& Filename,
                      const images::greyscale::Unbounded_Image& Img);

// Pixmaps. Every read failure raises quadrel::ppm_io::Not_A_PPM_File_Error
// ("quadrel-ppm_io:604 instantiated at image_io:45" for greyscale,
// "... image_io:136" for binary) after writing the first failure's name and
// call stack to standard output. A greyscale pixel is the truncated mean of
// the pixmap's three samples; a binary pixel is True exactly when red is
// 255. Writes pass failures on unchanged after closing the file.
void Read_PPM(const std::string& Name,
              images::greyscale::Unbounded_Image& Image);
void Read_PPM(const std::string& Name, images::binary::Unbounded_Image& Image);
void Write_PPM(const std::string& Name,
               quadrel::Pixel_Value_Type Max_Pixel_Value,
               quadrel::Column_Index_Type Columns, quadrel::Row_Index_Type Rows,
               quadrel::ppm_io::Pixel_Value_Storage_Type Store_Pixel_Values_As,
               const images::greyscale::Unbounded_Image& Image);
void Write_PPM(const std::string& Name,
               quadrel::Pixel_Value_Type Max_Pixel_Value,
               quadrel::Column_Index_Type Columns, quadrel::Row_Index_Type Rows,
               quadrel::ppm_io::Pixel_Value_Storage_Type Store_Pixel_Values_As,
               const images::binary::Unbounded_Image& Image);

// Read_PPM of Filename.
void Read_Image(const std::string& Filename,
                images::greyscale::Unbounded_Image& Img);
void Read_Image(const std::string& Filename,
                images::binary::Unbounded_Image& Img);
// Write_PPM with maximum 255, the image's size and ASCII data ("P3").
void Write_Image(const std::string& Filename,
                 const images::greyscale::Unbounded_Image& Img);
void Write_Image(const std::string& Filename,
                 const images::binary::Unbounded_Image& Img);

}  // namespace image_io

#endif  // IMAGING_IMAGE_IO_H_
