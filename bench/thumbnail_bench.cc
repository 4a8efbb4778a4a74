// Times the thumbnail road on a large photo-like JPEG made at start:
//   (a) libjpeg alone decoding at 1/8;
//   (b) image_io::Read_Jpeg_Image at scale 8;
//   (c) utils::Resize_Bilinear to the 20000-pixel thumbnail;
//   (d) the memory encode of that thumbnail through tarsel;
//   (e) libjpeg alone encoding the same thumbnail into memory;
// and prints (b + c + d) / (a + e), which should stay at or below 1.15.

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/thumbnail_geometry.h"
#include "imaging/image_io.h"
#include "imaging/images.h"
#include "imaging/utils.h"
#include "jpeg/tarsel.h"

namespace {

// 24 million pixels, reduced to a thumbnail of about kBudget pixels.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kBudget = 20000;

// A picture with smooth light, edges and fine grain, so the codec does
// work typical of a photograph. Written once, removed at exit.
// Thread-compatible.
class Photo {
 public:
  Photo() {
    std::string directory =
        (std::filesystem::temp_directory_path() / "pelmor_bench_XXXXXX")
            .string();
    if (mkdtemp(directory.data()) == nullptr)
      throw std::runtime_error("mkdtemp");
    dir_ = directory;
    path_ = (dir_ / "photo.jpg").string();
    Write();
  }
  ~Photo() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  // Written with libjpeg directly at quality 90, so the input does not depend on the tarsel
  // encoder being measured.
  void Write() {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path_);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(kWidth * 3);
    unsigned seed = 12345;
    for (int line = 0; line < kHeight; ++line) {
      for (int column = 0; column < kWidth; ++column) {
        seed = seed * 1103515245u + 12345u;
        // (seed >> 16) % 17 is 0..16, so grain runs from -8 to 8.
        const int grain = static_cast<int>((seed >> 16) % 17) - 8;
        const double light =
            0.5 + 0.25 * std::sin(column / 350.0) * std::cos(line / 270.0);
        // Blocks of 400 x 300 alternate, giving hard edges across the picture.
        const bool edge = ((column / 400) + (line / 300)) % 2 == 0;
        for (int k = 0; k < 3; ++k) {
          // light stays between 0.25 and 0.75; with edge set, light 0.5 and k = 0 the level is 90
          // plus grain, raised by 60 on the thin lines where (column * (k + 1) + line) % 64 is 0
          // or 1, then clamped to 0..255.
          int level = static_cast<int>(light * (edge ? 180 : 120) + 40 * k) +
                      grain + ((column * (k + 1) + line) % 64 < 2 ? 60 : 0);
          row[column * 3 + k] = static_cast<JSAMPLE>(level < 0     ? 0
                                                     : level > 255 ? 255
                                                                   : level);
        }
      }
      JSAMPROW row_pointer = row.data();
      jpeg_write_scanlines(&cinfo, &row_pointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
  }

  std::filesystem::path dir_;
  std::string path_;
};

const Photo& The_Photo() {
  static const Photo photo;
  return photo;
}

// The decode reduction and thumbnail size, as the catalogue computes them.
vek::filecatalog::ThumbnailGeometry Geometry() {
  // Computed afresh on each call; Decoded and Thumbnail use it so their sizes match what the
  // catalogue would pick.
  return vek::filecatalog::ComputeThumbnailGeometry(kWidth, kHeight, kBudget);
}

images::color::Unbounded_Image Decoded() {
  images::color::Unbounded_Image image;
  image_io::Read_Jpeg_Image(The_Photo().Path(), image, Geometry().scale);
  return image;
}

// Decodes the file again on every call, so callers keep the result outside their timed loops.
images::color::Unbounded_Image Thumbnail() {
  const vek::filecatalog::ThumbnailGeometry geometry = Geometry();
  return utils::Resize_Bilinear(Decoded(), geometry.width, geometry.height);
}

// (a) Each iteration opens, decodes and closes the file; at 1/8 the 6000 x 4000 picture comes out
// as 750 x 500, read line by line into one reused row.
void BM_A_Libjpeg_Decode_1_8(benchmark::State& state) {
  const std::string& path = The_Photo().Path();
  std::vector<JSAMPLE> row;
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    jpeg_start_decompress(&cinfo);
    // output_width is only known after jpeg_start_decompress, so the row is sized here.
    row.resize(static_cast<std::size_t>(cinfo.output_width) *
               static_cast<std::size_t>(cinfo.output_components));
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row_pointer = row.data();
      jpeg_read_scanlines(&cinfo, &row_pointer, 1);
    }
    benchmark::DoNotOptimize(row.data());
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
  }
}

// (b) Rows are numbered from 1, so Row_Bytes(1) is the first line.
void BM_B_Read_Jpeg_Image_8(benchmark::State& state) {
  const std::string& path = The_Photo().Path();
  for (auto _ : state) {
    images::color::Unbounded_Image image;
    image_io::Read_Jpeg_Image(path, image, 8);
    benchmark::DoNotOptimize(image.Row_Bytes(1).data());
  }
}

// (c) Only the resize is timed: the source is decoded once before the loop.
void BM_C_Resize_Bilinear(benchmark::State& state) {
  const images::color::Unbounded_Image source = Decoded();
  const vek::filecatalog::ThumbnailGeometry geometry = Geometry();
  for (auto _ : state) {
    images::color::Unbounded_Image thumbnail =
        utils::Resize_Bilinear(source, geometry.width, geometry.height);
    benchmark::DoNotOptimize(thumbnail.Row_Bytes(1).data());
  }
  state.counters["width"] = static_cast<double>(geometry.width);
  state.counters["height"] = static_cast<double>(geometry.height);
}

// As the thumbnail cache does it: capacity of 4 bytes a pixel, rows
// straight from the image, bytes copied out.
void BM_D_Tarsel_Memory_Encode(benchmark::State& state) {
  // Capacity of columns * rows * 4 bytes: a 200 x 100 thumbnail gets 80000.
  const images::color::Unbounded_Image thumbnail = Thumbnail();
  const long columns = thumbnail.Columns();
  const long rows = thumbnail.Rows();
  for (auto _ : state) {
    tarsel::Jpeg_Memory_Encoder encoder = tarsel::Create_Jpeg_Memory(
        columns * rows * 4, columns, rows, tarsel::Jpeg_Type::RVB);
    for (long row = 1; row <= rows; ++row)
      tarsel::Write_Line(encoder, thumbnail.Row_Bytes(row));
    tarsel::Jpeg_Buffer buffer = tarsel::Close_Jpeg(encoder);
    // The bytes are taken before Free_Buffer releases the encoder's buffer.
    tarsel::Byte_Array bytes = tarsel::Get_Buffer(buffer);
    tarsel::Free_Buffer(buffer);
    benchmark::DoNotOptimize(bytes.data());
  }
}

// (e) The rows are joined once into one contiguous RGB array, so only compression is timed;
// jpeg_set_defaults leaves libjpeg's default quality.
void BM_E_Libjpeg_Memory_Encode(benchmark::State& state) {
  const images::color::Unbounded_Image thumbnail = Thumbnail();
  const long columns = thumbnail.Columns();
  const long rows = thumbnail.Rows();
  std::vector<JSAMPLE> pixels;
  for (long line = 1; line <= rows; ++line) {
    auto bytes = thumbnail.Row_Bytes(line);
    pixels.insert(pixels.end(), bytes.begin(), bytes.end());
  }
  for (auto _ : state) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates and grows out as needed; it is released with free at the end of each
    // iteration.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(columns);
    cinfo.image_height = static_cast<JDIMENSION>(rows);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      // Row n starts at n * columns * 3: row 2 of a 200-wide thumbnail starts at 1200.
      JSAMPROW row_pointer = &pixels[cinfo.next_scanline * columns * 3];
      jpeg_write_scanlines(&cinfo, &row_pointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

// Registered in this order; the function names must match those looked up in Print_Ratio.
BENCHMARK(BM_A_Libjpeg_Decode_1_8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B_Read_Jpeg_Image_8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C_Resize_Bilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D_Tarsel_Memory_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E_Libjpeg_Memory_Encode)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's fastest run and, with repetitions, its median so
// the ratio can be printed. One thread only.
class Ratio_Reporter : public benchmark::ConsoleReporter {
 public:
  // Plain runs keep each name's smallest adjusted real time (in milliseconds, the unit set above);
  // medians exist only with repetitions. Runs are then passed on for the usual console output.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      const double thumbnail = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Iteration) {
        // try_emplace stores the first time; later runs replace it only when smaller.
        auto [it, fresh] = fastest_.try_emplace(name, thumbnail);
        if (!fresh && thumbnail < it->second) it->second = thumbnail;
      } else if (run.aggregate_name == "median") {
        median_[name] = thumbnail;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Without repetitions median_ is empty and its line is skipped.
  void Print_Ratios() const {
    Print_Ratio("fastest", fastest_);
    Print_Ratio("median", median_);
  }

 private:
  // A missing benchmark counts as 0.0, and the ratio is skipped unless b, c and d are non-zero and
  // a + e is positive; for example (2 + 1 + 0.5) / (2.5 + 0.5) prints 1.167.
  static void Print_Ratio(const char* what,
                          const std::map<std::string, double>& times) {
    auto time = [&times](const char* name) {
      auto it = times.find(name);
      return it == times.end() ? 0.0 : it->second;
    };
    const double libjpeg_decode = time("BM_A_Libjpeg_Decode_1_8");
    const double tarsel_decode = time("BM_B_Read_Jpeg_Image_8");
    const double resize = time("BM_C_Resize_Bilinear");
    const double tarsel_encode = time("BM_D_Tarsel_Memory_Encode");
    const double libjpeg_encode = time("BM_E_Libjpeg_Memory_Encode");
    if (libjpeg_decode + libjpeg_encode <= 0.0 || tarsel_decode == 0.0 ||
        resize == 0.0 || tarsel_encode == 0.0)
      return;
    std::printf("%s: (b+c+d)/(a+e) = (%.3f+%.3f+%.3f)/(%.3f+%.3f) ms = %.3f\n",
                what, tarsel_decode, resize, tarsel_encode, libjpeg_decode,
                libjpeg_encode,
                (tarsel_decode + resize + tarsel_encode) /
                    (libjpeg_decode + libjpeg_encode));
  }

  std::map<std::string, double> fastest_;
  std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leftover command-line arguments end the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Writing the photo here keeps that cost out of the first benchmark's timings.
  The_Photo();
  Ratio_Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after every benchmark has run, once all times are collected.
  reporter.Print_Ratios();
  benchmark::Shutdown();
  return 0;
}
