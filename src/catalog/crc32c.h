#ifndef CATALOG_CRC32C_H_
#define CATALOG_CRC32C_H_

#include <cstdint>
#include <string_view>

// CRC-32C (Castagnoli), as iSCSI and ext4 use it: the processor's crc32
// instruction where it has one (SSE 4.2, looked up once), else a table.
// Stateless and thread-safe.
namespace vek::crc32c {

// The checksum of bytes, continuing from crc, the checksum of the bytes
// before them (0 for none): Extend(Extend(0, a), b) == Extend(0, a + b).
std::uint32_t Extend(std::uint32_t crc, std::string_view bytes);

inline std::uint32_t Value(std::string_view bytes) { return Extend(0, bytes); }

namespace detail {
// Extend through the table alone, and whether Extend uses the instruction:
// for tests, which compare the two.
std::uint32_t Table_Extend(std::uint32_t crc, std::string_view bytes);
bool Uses_Instruction();
}  // namespace detail

}  // namespace vek::crc32c

#endif  // CATALOG_CRC32C_H_
