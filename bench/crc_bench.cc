// The checksum every serve of a stored thumbnail computes, at the sizes of
// the thumbnails of the default scales (about 4 KB at 10000 pixels to
// 100 KB at 600000): CRC-32C through the crc32 instruction, through its
// table, and zlib's CRC-32 for comparison.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "catalog/crc32c.h"

namespace {

std::string Bytes(std::size_t size) {
  std::mt19937 random(1);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

void BM_Crc32c(benchmark::State& state) {
  const std::string bytes = Bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vek::crc32c::Value(bytes));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Crc32c_Table(benchmark::State& state) {
  const std::string bytes = Bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vek::crc32c::detail::Table_Extend(0, bytes));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Zlib_Crc32(benchmark::State& state) {
  const std::string bytes = Bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Crc32c)->Arg(4 << 10)->Arg(8 << 10)->Arg(100 << 10);
BENCHMARK(BM_Crc32c_Table)->Arg(4 << 10)->Arg(8 << 10)->Arg(100 << 10);
BENCHMARK(BM_Zlib_Crc32)->Arg(4 << 10)->Arg(8 << 10)->Arg(100 << 10);

}  // namespace

BENCHMARK_MAIN();
