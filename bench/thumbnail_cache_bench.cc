// Thumbnail cache costs:
// - BM_CachedGet_Thumbnail: one request for a stored thumbnail (the
//   picture's lookup, which reads its date, then one lookup of the record),
//   the common road of a directory page.
// - BM_PrefetchPass: the first prefetch walk over 200 generated 3000 x 2000
//   pictures at the default scales, reported in pictures per second.
// Build in Release for figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "catalog/composite_catalog.h"
#include "catalog/file_catalog.h"
#include "catalog/thumbnail.h"
#include "jpeg/tarsel.h"

namespace {

namespace fs = std::filesystem;

const vek::thumbnail::Scale_Array kDefaultScales = {600000, 200000, 50000,
                                                    20000, 10000};

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        fs::temp_directory_path() / "thumbnail_cache_benchXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A photo-like picture: smooth gradients with a little pseudo-random grain,
// so the decoder has real coefficients to work through.
void Write_Picture(const std::string& name, long width, long height) {
  tarsel::Jpeg_File_Encoder encoder =
      tarsel::Create_Jpeg(name, width, height, tarsel::Jpeg_Type::RVB);
  std::vector<tarsel::Byte> row(static_cast<std::size_t>(width) * 3);
  const auto clamp = [](long level) {
    return static_cast<tarsel::Byte>(level < 0 ? 0 : level > 255 ? 255 : level);
  };
  std::uint32_t seed = 12345;
  for (long line = 0; line < height; ++line) {
    for (long column = 0; column < width; ++column) {
      seed = seed * 1664525u + 1013904223u;
      const long grain = static_cast<long>(seed >> 28) - 8;
      row[column * 3] = clamp(column * 255 / width + grain);
      row[column * 3 + 1] = clamp(line * 255 / height + grain);
      row[column * 3 + 2] =
          clamp((column + line) * 127 / (width + height) + 64 + grain);
    }
    tarsel::Write_Line(encoder, row);
  }
  tarsel::Close_Jpeg(encoder);
}

void BM_CachedGet_Thumbnail(benchmark::State& state) {
  vek::log::Debug_Log = false;
  TempDir pictures;
  TempDir database_directory;
  Write_Picture(pictures.path() + "/x.jpg", 3000, 2000);
  // Dated an hour ago: the thumbnail of a picture written within the last
  // seconds is not stored.
  fs::last_write_time(pictures.path() + "/x.jpg",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto catalog = vek::filecatalog::Init(nullptr, pictures.path());
  auto directory = catalog->Get_Directory("/");
  auto image = directory->Get_Image("x.jpg");
  vek::thumbnail::Cache cache;
  cache.Init(database_directory.path(), kDefaultScales, nullptr, false);
  const std::size_t bytes = cache.Get_Thumbnail("/", image.get(), 20000).size();
  for (auto _ : state) {
    // Looked up as a request does: the lookup examines the file.
    auto requested = directory->Get_Image("x.jpg");
    std::string thumb = cache.Get_Thumbnail("/", requested.get(), 20000);
    benchmark::DoNotOptimize(thumb.data());
  }
  state.counters["thumbnail_bytes"] = static_cast<double>(bytes);
  cache.Close();
}
BENCHMARK(BM_CachedGet_Thumbnail)->Unit(benchmark::kMicrosecond);

void BM_PrefetchPass(benchmark::State& state) {
  vek::log::Debug_Log = false;
  const int count = static_cast<int>(state.range(0));
  TempDir pictures;
  // One encoded picture copied into four directories: every copy is
  // decoded, so the pass costs what distinct pictures would.
  const std::string original = pictures.path() + "/original.jpeg";
  Write_Picture(original, 3000, 2000);
  for (int i = 0; i < count; ++i) {
    const std::string directory =
        pictures.path() + "/d" + std::to_string(i % 4);
    fs::create_directories(directory);
    const std::string copy = directory + "/p" + std::to_string(i) + ".jpg";
    fs::copy_file(original, copy);
    fs::last_write_time(
        copy, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  auto mounts = std::make_shared<vek::compositecatalog::CatEntry_Array>();
  mounts->push_back(
      {vek::filecatalog::Init(nullptr, pictures.path()), "/photos"});
  auto composite = vek::compositecatalog::Init(nullptr, mounts);
  auto root = composite->Get_Directory("/");
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempDir database_directory;
      vek::thumbnail::Cache cache;
      cache.Init(database_directory.path(), kDefaultScales, root.get(), false);
      state.ResumeTiming();
      cache.Construct_Thumbnail("", root.get());
      state.PauseTiming();
      cache.Close();
    }
    state.ResumeTiming();
  }
  state.counters["pictures_per_s"] = benchmark::Counter(
      static_cast<double>(count) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["scales"] = static_cast<double>(kDefaultScales.size());
}
BENCHMARK(BM_PrefetchPass)
    ->Arg(200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
