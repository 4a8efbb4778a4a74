// Listing cost of the directory-tree catalogue: Get_ImageList over one
// directory of generated files, half of them pictures. Run with several
// sizes to see that the time per entry stays flat.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "catalog/file_catalog.h"

namespace {

namespace fs = std::filesystem;

// A directory of `count` empty files named 000000.jpg, 000001.txt, ...
// plus one sub-directory, removed at the end.
class GeneratedDirectory {
 public:
  // mkdtemp replaces the trailing XXXXXX of the pattern in place, which is why the pattern is
  // built as a mutable string; on failure the constructor throws and no directory is kept.
  explicit GeneratedDirectory(int count) {
    std::string pattern = fs::temp_directory_path() / "catalog_benchXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    // One sub-directory, so the listing also meets an entry that is not a file.
    fs::create_directory(path_ + "/sub");
    for (int i = 0; i < count; ++i) {
      // Six zero-padded digits: i = 42 gives "1000042", then "000042"; even i ends in ".jpg" and
      // odd i in ".txt", so 1000 files give 500 pictures.
      std::string name = std::to_string(1000000 + i).substr(1);
      // The temporary stream creates the empty file and closes it at the end of the statement.
      std::ofstream(path_ + "/" + name + (i % 2 == 0 ? ".jpg" : ".txt"));
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~GeneratedDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copying is deleted because each copy would remove the same directory.
  GeneratedDirectory(const GeneratedDirectory&) = delete;
  GeneratedDirectory& operator=(const GeneratedDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The directory and catalogue are built once, outside the timed loop; each iteration looks up "/"
// again and lists it, so both steps are timed.
void BM_Get_ImageList(benchmark::State& state) {
  vek::log::Debug_Log = false;
  const int entries = static_cast<int>(state.range(0));
  GeneratedDirectory directory(entries);
  auto catalog = vek::filecatalog::Init(nullptr, directory.path());
  std::size_t pictures = 0;
  for (auto _ : state) {
    auto root = catalog->Get_Directory("/");
    vek::catalog::IC list = root->Get_ImageList();
    pictures = list.Length();
    benchmark::DoNotOptimize(pictures);
  }
  // Holds the length from the last iteration only.
  state.counters["pictures"] = static_cast<double>(pictures);
  // Seconds per generated file.
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(entries),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_Get_ImageList)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond);

// The same generated directory holds one sub-directory, yet per_entry still divides by every
// generated file.
void BM_Get_SubDirList(benchmark::State& state) {
  vek::log::Debug_Log = false;
  const int entries = static_cast<int>(state.range(0));
  GeneratedDirectory directory(entries);
  auto catalog = vek::filecatalog::Init(nullptr, directory.path());
  for (auto _ : state) {
    auto root = catalog->Get_Directory("/");
    vek::catalog::DC list = root->Get_SubDirList();
    benchmark::DoNotOptimize(list.Length());
  }
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(entries),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_Get_SubDirList)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
