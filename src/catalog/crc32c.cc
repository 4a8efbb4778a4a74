#include "catalog/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace vek::crc32c {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected

constexpr std::array<std::uint32_t, 256> Make_Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1) != 0 ? kPolynomial : 0);
    }
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = Make_Table();

// The register after bytes, from state; no inversion on either side.
std::uint32_t Table_Update(std::uint32_t state, const unsigned char* bytes,
                           std::size_t size) {
  for (std::size_t k = 0; k < size; ++k) {
    state = kTable[(state ^ bytes[k]) & 0xFF] ^ (state >> 8);
  }
  return state;
}

// The instruction takes three cycles and starts one a cycle: three
// streams over neighbouring blocks keep it busy, and are joined by
// shifting the earlier streams' registers over the later blocks. Blocks
// this short leave little of a thumbnail (a few kilobytes) to one stream.
constexpr std::size_t kBlock = 256;

// Shifts a register over kBlock zero bytes: the register's four bytes, each
// through a table of its own.
struct Shift_Table {
  std::uint32_t by_byte[4][256];
};

Shift_Table Make_Shift() {
  Shift_Table shift{};
  for (int position = 0; position < 4; ++position) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      std::uint32_t state = byte << (8 * position);
      for (std::size_t k = 0; k < kBlock; ++k) {
        state = kTable[state & 0xFF] ^ (state >> 8);
      }
      shift.by_byte[position][byte] = state;
    }
  }
  return shift;
}

const Shift_Table& Shift() {
  static const Shift_Table table = Make_Shift();
  return table;
}

std::uint32_t Shift_Over_Block(const Shift_Table& shift, std::uint32_t state) {
  return shift.by_byte[0][state & 0xFF] ^
         shift.by_byte[1][(state >> 8) & 0xFF] ^
         shift.by_byte[2][(state >> 16) & 0xFF] ^ shift.by_byte[3][state >> 24];
}

__attribute__((target("sse4.2"))) std::uint32_t Hardware_Update(
    std::uint32_t state, const unsigned char* bytes, std::size_t size) {
  std::uint64_t crc = state;
  if (size >= 3 * kBlock) {
    const Shift_Table& shift = Shift();
    do {
      std::uint64_t second = 0;
      std::uint64_t third = 0;
      // Four words a round: fewer instructions to count and branch.
#pragma GCC unroll 4
      for (std::size_t k = 0; k < kBlock; k += 8) {
        std::uint64_t words[3];
        std::memcpy(&words[0], bytes + k, 8);
        std::memcpy(&words[1], bytes + kBlock + k, 8);
        std::memcpy(&words[2], bytes + 2 * kBlock + k, 8);
        crc = _mm_crc32_u64(crc, words[0]);
        second = _mm_crc32_u64(second, words[1]);
        third = _mm_crc32_u64(third, words[2]);
      }
      const std::uint32_t joined =
          Shift_Over_Block(shift, static_cast<std::uint32_t>(crc)) ^
          static_cast<std::uint32_t>(second);
      crc = Shift_Over_Block(shift, joined) ^ static_cast<std::uint32_t>(third);
      bytes += 3 * kBlock;
      size -= 3 * kBlock;
    } while (size >= 3 * kBlock);
  }
  for (; size >= 32; bytes += 32, size -= 32) {
    std::uint64_t words[4];
    std::memcpy(words, bytes, 32);
    crc = _mm_crc32_u64(crc, words[0]);
    crc = _mm_crc32_u64(crc, words[1]);
    crc = _mm_crc32_u64(crc, words[2]);
    crc = _mm_crc32_u64(crc, words[3]);
  }
  for (; size >= 8; bytes += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  auto narrow = static_cast<std::uint32_t>(crc);
  for (; size > 0; ++bytes, --size) narrow = _mm_crc32_u8(narrow, *bytes);
  return narrow;
}

using Update = std::uint32_t (*)(std::uint32_t, const unsigned char*,
                                 std::size_t);

Update Chosen_Update() {
  static const Update update =
      __builtin_cpu_supports("sse4.2") ? Hardware_Update : Table_Update;
  return update;
}

}  // namespace

std::uint32_t Extend(std::uint32_t crc, std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  return ~Chosen_Update()(~crc, data, bytes.size());
}

namespace detail {

std::uint32_t Table_Extend(std::uint32_t crc, std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  return ~Table_Update(~crc, data, bytes.size());
}

bool Uses_Instruction() { return Chosen_Update() == Hardware_Update; }

}  // namespace detail

}  // namespace vek::crc32c
