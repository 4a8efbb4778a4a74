#ifndef TESTS_JPEG_JPEG_FIXTURES_H_
#define TESTS_JPEG_JPEG_FIXTURES_H_

// Test fixtures built in code: a scratch directory, JPEG files written
// through the binding or (for kinds it cannot write) through libjpeg, and
// a count of the process's open files.

#include <jpeglib.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg/tarsel.h"
#include "support/temp_dir.h"

namespace testing_jpeg {

using Temp_Dir = test_support::Temp_Dir;

// Samples of pixel (x, y), 0-based, channel k.
using Sample_Fn = std::function<std::uint8_t(long column, long line, int k)>;

inline std::uint8_t Gradient(long column, long line, int k) {
  return static_cast<std::uint8_t>((column * 7 + line * 3 + k * 50) % 256);
}

inline void Write_Jpeg(const std::string& path, long width, long height,
                       tarsel::Jpeg_Type kind,
                       const Sample_Fn& sample = Gradient) {
  const int components = kind == tarsel::Jpeg_Type::RVB ? 3 : 1;
  tarsel::Jpeg_File_Encoder encoder =
      tarsel::Create_Jpeg(path, width, height, kind);
  std::vector<tarsel::Byte> row(static_cast<std::size_t>(width * components));
  for (long line = 0; line < height; ++line) {
    for (long column = 0; column < width; ++column) {
      for (int k = 0; k < components; ++k)
        row[column * components + k] = sample(column, line, k);
    }
    tarsel::Write_Line(encoder, row);
  }
  tarsel::Close_Jpeg(encoder);
}

// How Write_Libjpeg_File encodes.
struct Libjpeg_Options {
  bool progressive = false;
  bool subsampled = false;  // libjpeg's default chroma subsampling, else none
  int quality = 75;         // libjpeg's default
};

// Writes `path` through libjpeg itself, for the kinds of file the tarsel
// encoder does not make: `components` samples a pixel in `space`.
inline void Write_Libjpeg_File(const std::string& path, int width, int height,
                               int components, J_COLOR_SPACE space,
                               const Libjpeg_Options& options,
                               const Sample_Fn& sample) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  if (!options.subsampled) {
    for (int component_index = 0; component_index < cinfo.num_components;
         ++component_index) {
      cinfo.comp_info[component_index].h_samp_factor = 1;
      cinfo.comp_info[component_index].v_samp_factor = 1;
    }
  }
  if (options.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * components);
  for (int line = 0; line < height; ++line) {
    for (int column = 0; column < width; ++column) {
      for (int k = 0; k < components; ++k) {
        row[static_cast<std::size_t>(column) * components + k] =
            sample(column, line, k);
      }
    }
    JSAMPROW row_pointer = row.data();
    jpeg_write_scanlines(&cinfo, &row_pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
}

inline void Write_Cmyk_Jpeg(const std::string& path, int width, int height) {
  Write_Libjpeg_File(path, width, height, 4, JCS_CMYK, {},
                     [](long, long, int) -> std::uint8_t { return 100; });
}

inline std::string Read_File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Write_File(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Open file descriptors of this process.
inline std::size_t Open_Files() {
  std::size_t components = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    ++components;
  }
  return components;
}

}  // namespace testing_jpeg

#endif  // TESTS_JPEG_JPEG_FIXTURES_H_
