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

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kBudget = 20000;

// A picture with smooth light, edges and fine grain, so the codec does
// work typical of a photograph. Written once, removed at exit.
// Thread-compatible.
class Photo {
 public:
  Photo() {
    std::string dir =
        (std::filesystem::temp_directory_path() / "pelmor_bench_XXXXXX")
            .string();
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    path_ = (dir_ / "photo.jpg").string();
    Write();
  }
  ~Photo() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  void Write() {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path_);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(kWidth * 3);
    unsigned seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1103515245u + 12345u;
        const int grain = static_cast<int>((seed >> 16) % 17) - 8;
        const double light =
            0.5 + 0.25 * std::sin(x / 350.0) * std::cos(y / 270.0);
        const bool edge = ((x / 400) + (y / 300)) % 2 == 0;
        for (int k = 0; k < 3; ++k) {
          int v = static_cast<int>(light * (edge ? 180 : 120) + 40 * k) +
                  grain + ((x * (k + 1) + y) % 64 < 2 ? 60 : 0);
          row[x * 3 + k] = static_cast<JSAMPLE>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
      }
      JSAMPROW p = row.data();
      jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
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
  return vek::filecatalog::ComputeThumbnailGeometry(kWidth, kHeight, kBudget);
}

images::color::Unbounded_Image Decoded() {
  images::color::Unbounded_Image img;
  image_io::Read_Jpeg_Image(The_Photo().Path(), img, Geometry().scale);
  return img;
}

images::color::Unbounded_Image Thumbnail() {
  const vek::filecatalog::ThumbnailGeometry geometry = Geometry();
  return utils::Resize_Bilinear(Decoded(), geometry.width, geometry.height);
}

void BM_A_Libjpeg_Decode_1_8(benchmark::State& state) {
  const std::string& path = The_Photo().Path();
  std::vector<JSAMPLE> row;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    jpeg_start_decompress(&cinfo);
    row.resize(static_cast<std::size_t>(cinfo.output_width) *
               static_cast<std::size_t>(cinfo.output_components));
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW p = row.data();
      jpeg_read_scanlines(&cinfo, &p, 1);
    }
    benchmark::DoNotOptimize(row.data());
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
  }
}

void BM_B_Read_Jpeg_Image_8(benchmark::State& state) {
  const std::string& path = The_Photo().Path();
  for (auto _ : state) {
    images::color::Unbounded_Image img;
    image_io::Read_Jpeg_Image(path, img, 8);
    benchmark::DoNotOptimize(img.Row_Bytes(1).data());
  }
}

void BM_C_Resize_Bilinear(benchmark::State& state) {
  const images::color::Unbounded_Image source = Decoded();
  const vek::filecatalog::ThumbnailGeometry geometry = Geometry();
  for (auto _ : state) {
    images::color::Unbounded_Image t =
        utils::Resize_Bilinear(source, geometry.width, geometry.height);
    benchmark::DoNotOptimize(t.Row_Bytes(1).data());
  }
  state.counters["width"] = static_cast<double>(geometry.width);
  state.counters["height"] = static_cast<double>(geometry.height);
}

// As the thumbnail cache does it: capacity of 4 bytes a pixel, rows
// straight from the image, bytes copied out.
void BM_D_Tarsel_Memory_Encode(benchmark::State& state) {
  const images::color::Unbounded_Image t = Thumbnail();
  const long columns = t.Columns();
  const long rows = t.Rows();
  for (auto _ : state) {
    tarsel::Jpeg_Memory_Encoder e = tarsel::Create_Jpeg_Memory(
        columns * rows * 4, columns, rows, tarsel::Jpeg_Type::RVB);
    for (long r = 1; r <= rows; ++r) tarsel::Write_Line(e, t.Row_Bytes(r));
    tarsel::Jpeg_Buffer b = tarsel::Close_Jpeg(e);
    tarsel::Byte_Array bytes = tarsel::Get_Buffer(b);
    tarsel::Free_Buffer(b);
    benchmark::DoNotOptimize(bytes.data());
  }
}

void BM_E_Libjpeg_Memory_Encode(benchmark::State& state) {
  const images::color::Unbounded_Image t = Thumbnail();
  const long columns = t.Columns();
  const long rows = t.Rows();
  std::vector<JSAMPLE> pixels;
  for (long r = 1; r <= rows; ++r) {
    auto row = t.Row_Bytes(r);
    pixels.insert(pixels.end(), row.begin(), row.end());
  }
  for (auto _ : state) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(columns);
    cinfo.image_height = static_cast<JDIMENSION>(rows);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW p = &pixels[cinfo.next_scanline * columns * 3];
      jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

BENCHMARK(BM_A_Libjpeg_Decode_1_8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B_Read_Jpeg_Image_8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C_Resize_Bilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D_Tarsel_Memory_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E_Libjpeg_Memory_Encode)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's fastest run and, with repetitions, its median so
// the ratio can be printed. One thread only.
class Ratio_Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      const double t = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Iteration) {
        auto [it, fresh] = fastest_.try_emplace(name, t);
        if (!fresh && t < it->second) it->second = t;
      } else if (run.aggregate_name == "median") {
        median_[name] = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Print_Ratios() const {
    Print_Ratio("fastest", fastest_);
    Print_Ratio("median", median_);
  }

 private:
  static void Print_Ratio(const char* what,
                          const std::map<std::string, double>& times) {
    auto time = [&times](const char* name) {
      auto it = times.find(name);
      return it == times.end() ? 0.0 : it->second;
    };
    const double a = time("BM_A_Libjpeg_Decode_1_8");
    const double b = time("BM_B_Read_Jpeg_Image_8");
    const double c = time("BM_C_Resize_Bilinear");
    const double d = time("BM_D_Tarsel_Memory_Encode");
    const double e = time("BM_E_Libjpeg_Memory_Encode");
    if (a + e <= 0.0 || b == 0.0 || c == 0.0 || d == 0.0) return;
    std::printf("%s: (b+c+d)/(a+e) = (%.3f+%.3f+%.3f)/(%.3f+%.3f) ms = %.3f\n",
                what, b, c, d, a, e, (b + c + d) / (a + e));
  }

  std::map<std::string, double> fastest_;
  std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  The_Photo();
  Ratio_Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print_Ratios();
  benchmark::Shutdown();
  return 0;
}
