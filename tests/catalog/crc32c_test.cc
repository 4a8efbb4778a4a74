#include "catalog/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using vek::crc32c::Extend;
using vek::crc32c::Value;
using vek::crc32c::detail::Table_Extend;

// The check values of the iSCSI standard (RFC 3720, B.4) and the usual one.
TEST(Crc32cTest, KnownValues) {
  std::string ascending;
  for (int k = 0; k < 32; ++k) ascending += static_cast<char>(k);
  struct Case {
    std::string bytes;
    std::uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283},
      {ascending, 0x46DD794E},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xff'), 0x62A8AB43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(Value(c.bytes), c.crc);
    EXPECT_EQ(Table_Extend(0, c.bytes), c.crc);
  }
}

// Lengths around the instruction's blocks and words, at every alignment,
// whole and in two pieces: the instruction and the table agree.
TEST(Crc32cTest, InstructionAndTableAgreeAtEveryLengthAndSplit) {
  if (!vek::crc32c::detail::Uses_Instruction()) {
    GTEST_SKIP() << "no crc32 instruction on this processor";
  }
  std::mt19937 random(7);
  std::string bytes(8000, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  for (std::size_t size : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 767u, 768u, 769u,
                           1535u, 1536u, 1537u, 3072u, 3079u, 4700u, 7990u}) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(testing::Message() << size << " at " << offset);
      const std::string_view piece(bytes.data() + offset, size);
      const std::uint32_t whole = Table_Extend(0, piece);
      EXPECT_EQ(Value(piece), whole);
      const std::size_t cut = size / 3;
      EXPECT_EQ(Extend(Extend(0, piece.substr(0, cut)), piece.substr(cut)),
                whole);
    }
  }
}

}  // namespace
