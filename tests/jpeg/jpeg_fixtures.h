#ifndef TESTS_JPEG_JPEG_FIXTURES_H_
#define TESTS_JPEG_JPEG_FIXTURES_H_

// Test fixtures built in code: a scratch directory, JPEG files written
// through the binding or (for kinds it cannot write) through libjpeg, and
// a count of the process's open files.

#include <jpeglib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg/tarsel.h"

namespace testing_jpeg {

// A fresh directory removed with everything in it. One thread only.
class Temp_Dir {
 public:
  Temp_Dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pelmor_jpeg_XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~Temp_Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;

  std::string File(const std::string& name) const {
    return (path_ / name).string();
  }
  std::size_t Entries() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(path_),
                      std::filesystem::directory_iterator()));
  }

 private:
  std::filesystem::path path_;
};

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

inline void Write_Cmyk_Jpeg(const std::string& path, int width, int height) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 4, 100);
  for (int y = 0; y < height; ++y) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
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
