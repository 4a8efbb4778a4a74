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
using Sample_Fn = std::function<std::uint8_t(long x, long y, int k)>;

inline std::uint8_t Gradient(long x, long y, int k) {
  return static_cast<std::uint8_t>((x * 7 + y * 3 + k * 50) % 256);
}

inline void Write_Jpeg(const std::string& path, long width, long height,
                       tarsel::Jpeg_Type kind,
                       const Sample_Fn& sample = Gradient) {
  const int n = kind == tarsel::Jpeg_Type::RVB ? 3 : 1;
  tarsel::Jpeg_File_Encoder e = tarsel::Create_Jpeg(path, width, height, kind);
  std::vector<tarsel::Byte> row(static_cast<std::size_t>(width * n));
  for (long y = 0; y < height; ++y) {
    for (long x = 0; x < width; ++x) {
      for (int k = 0; k < n; ++k) row[x * n + k] = sample(x, y, k);
    }
    tarsel::Write_Line(e, row);
  }
  tarsel::Close_Jpeg(e);
}

// Writes `path` through libjpeg itself, for the kinds of file the tarsel
// encoder does not make: `components` samples a pixel in `space`, no
// subsampling, progressive scans when asked.
inline void Write_Libjpeg_File(const std::string& path, int width, int height,
                               int components, J_COLOR_SPACE space,
                               bool progressive, const Sample_Fn& sample) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * components);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < components; ++k) {
        row[static_cast<std::size_t>(x) * components + k] = sample(x, y, k);
      }
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

inline void Write_Cmyk_Jpeg(const std::string& path, int width, int height) {
  Write_Libjpeg_File(path, width, height, 4, JCS_CMYK, false,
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
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace testing_jpeg

#endif  // TESTS_JPEG_JPEG_FIXTURES_H_
