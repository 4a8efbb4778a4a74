// Times the thumbnail of a 4000 x 3000 photo-like picture stored as a phone
// stores it, without EXIF data, with the orientation 1 and with the
// orientation 6 (turned upright before the resize), at the budgets of the
// directory page (20000), the picture page (600000) and the large selection
// page (2000000), and the turn alone of the decoded picture.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/file_catalog.h"
#include "imaging/image_io.h"
#include "imaging/images.h"
#include "imaging/utils.h"
#include "jpeg/tarsel.h"

namespace {

constexpr long kWidth = 4000;
constexpr long kHeight = 3000;

// An APP1 segment of EXIF data whose first IFD holds the orientation.
std::string Exif_Segment(int orientation) {
  const unsigned char payload[] = {'E',
                                   'x',
                                   'i',
                                   'f',
                                   0,
                                   0,  // header
                                   'I',
                                   'I',
                                   42,
                                   0,
                                   8,
                                   0,
                                   0,
                                   0,  // TIFF header, IFD at 8
                                   1,
                                   0,  // one entry
                                   0x12,
                                   0x01,
                                   3,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,  // orientation, one SHORT
                                   static_cast<unsigned char>(orientation),
                                   0,
                                   0,
                                   0,  // its value
                                   0,
                                   0,
                                   0,
                                   0};  // no next IFD
  const std::size_t length = sizeof payload + 2;
  std::string segment = "\xFF\xE1";
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xFF));
  return segment +
         std::string(reinterpret_cast<const char*>(payload), sizeof payload);
}

// The pictures, written once in a scratch directory removed at exit.
// Thread-compatible.
class Pictures {
 public:
  Pictures() {
    std::string directory =
        (std::filesystem::temp_directory_path() / "pelmor_bench_XXXXXX")
            .string();
    if (mkdtemp(directory.data()) == nullptr)
      throw std::runtime_error("mkdtemp");
    dir_ = directory;
    const std::string plain = (dir_ / "plain.jpg").string();
    tarsel::Jpeg_File_Encoder encoder =
        tarsel::Create_Jpeg(plain, kWidth, kHeight, tarsel::Jpeg_Type::RVB);
    std::vector<tarsel::Byte> row(static_cast<std::size_t>(kWidth) * 3);
    std::uint32_t grain = 12345;
    for (long line = 0; line < kHeight; ++line) {
      for (long column = 0; column < kWidth; ++column) {
        grain = grain * 1103515245u + 12345u;
        const int noise = static_cast<int>((grain >> 16) & 15);
        row[3 * column] =
            static_cast<tarsel::Byte>((column * 200 / kWidth + noise) & 255);
        row[3 * column + 1] =
            static_cast<tarsel::Byte>((line * 200 / kHeight + noise) & 255);
        row[3 * column + 2] = static_cast<tarsel::Byte>(
            ((column / 50 + line / 50) % 2 == 0 ? 60 : 180) + noise);
      }
      tarsel::Write_Line(encoder, row);
    }
    tarsel::Close_Jpeg(encoder);
    std::ifstream in(plain, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    for (int orientation : {1, 6}) {
      std::ofstream out(Path(orientation), std::ios::binary);
      out << bytes.substr(0, 2) << Exif_Segment(orientation) << bytes.substr(2);
    }
    catalog_ = vek::filecatalog::Init(nullptr, dir_.string());
  }
  ~Pictures() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // 0: without EXIF data.
  std::string Name(int orientation) const {
    // Appended piece by piece: g++ 12 at -O3 takes "o" + std::string for an
    // overlapping copy (-Wrestrict).
    if (orientation == 0) return "plain.jpg";
    std::string name = "o";
    name += std::to_string(orientation);
    name += ".jpg";
    return name;
  }
  std::string Path(int orientation) const {
    return (dir_ / Name(orientation)).string();
  }
  vek::filecatalog::Image Image(int orientation) const {
    return vek::filecatalog::Image(catalog_, "/", Name(orientation));
  }

 private:
  std::filesystem::path dir_;
  vek::filecatalog::Catalog_Access catalog_;
};

const Pictures& The_Pictures() {
  static const Pictures pictures;
  return pictures;
}

// Arguments: orientation (0 for none), budget.
void BM_Thumbnail(benchmark::State& state) {
  const vek::filecatalog::Image image =
      The_Pictures().Image(static_cast<int>(state.range(0)));
  const int budget = static_cast<int>(state.range(1));
  for (auto _ : state) {
    images::color::Unbounded_Image thumbnail =
        vek::filecatalog::Create_Image_Thumbnail(image, budget);
    benchmark::DoNotOptimize(thumbnail);
  }
}
BENCHMARK(BM_Thumbnail)
    ->ArgsProduct({{0, 1, 6}, {20000, 600000, 2000000}})
    ->Unit(benchmark::kMillisecond);

// The turn alone of the picture decoded at 1/scale.
void BM_Orient(benchmark::State& state) {
  images::color::Unbounded_Image decoded;
  image_io::Read_Jpeg_Image(The_Pictures().Path(0), decoded,
                            static_cast<int>(state.range(0)));
  for (auto _ : state) {
    images::color::Unbounded_Image shown =
        utils::Orient(decoded, tarsel::Orientation::kRight_Top);
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_Orient)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
