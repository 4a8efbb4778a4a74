#include "base/escape.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace base {

namespace {

void Append_Cut_Marker(std::string& out, std::size_t length) {
  out += "[... ";
  out += std::to_string(length);
  out += " bytes]";
}

bool Is_Escaped(unsigned char byte, Escaping escaping) {
  switch (escaping) {
    case Escaping::kLog_Line:
      // Tabs stay: they start no line.
      return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    case Escaping::kAccess_Log_Field:
      // The quote and the backslash would end or bend a quoted field.
      return byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\';
  }
  return true;
}

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;
constexpr std::uint64_t kLow = ~kHigh;

// The high bit of each byte of word that is at least limit (at most 0x80).
// No carry crosses a byte.
std::uint64_t At_Least(std::uint64_t word, std::uint64_t limit) {
  return (((word & kLow) + (0x80 - limit) * kOnes) | word) & kHigh;
}

std::uint64_t Below(std::uint64_t word, std::uint64_t limit) {
  return ~At_Least(word, limit) & kHigh;
}

std::uint64_t Equal(std::uint64_t word, unsigned char byte) {
  return Below(word ^ (byte * kOnes), 1);
}

// The high bit of each byte of word that Is_Escaped names.
std::uint64_t Escaped_Bytes(std::uint64_t word, Escaping escaping) {
  switch (escaping) {
    case Escaping::kLog_Line:
      return (Below(word, 0x20) & ~Equal(word, '\t')) | Equal(word, 0x7F);
    case Escaping::kAccess_Log_Field:
      return Below(word, 0x20) | At_Least(word, 0x7F) | Equal(word, '"') |
             Equal(word, '\\');
  }
  return kHigh;
}

}  // namespace

void Append_Escaped(std::string& out, std::string_view text,
                    Escaping escaping) {
  static constexpr char kUpper_Hex[] = "0123456789ABCDEF";
  static constexpr char kLower_Hex[] = "0123456789abcdef";
  const bool log_line = escaping == Escaping::kLog_Line;
  const char* const hex_digits = log_line ? kUpper_Hex : kLower_Hex;
  // Runs of characters kept as they are are appended whole: nearly every
  // field of a line is one such run.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none needs escaping: this runs on every
    // field of every access log line.
    while (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (Escaped_Bytes(word, escaping) != 0) break;
      i += sizeof word;
    }
    if (i == text.size()) break;
    const char character = text[i];
    const auto byte = static_cast<unsigned char>(character);
    if (!Is_Escaped(byte, escaping)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (log_line && character == '\n') {
      out += "\\n";
    } else if (log_line && character == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += hex_digits[byte >> 4];
      out += hex_digits[byte & 15];
    }
  }
  out.append(text.substr(run));
}

std::string Cut_Field(std::string_view text) {
  if (text.size() <= kMax_Field_Bytes) return std::string(text);
  std::string out(text.substr(0, kMax_Field_Bytes));
  Append_Cut_Marker(out, text.size());
  return out;
}

void Append_Field(std::string& out, std::string_view text, Escaping escaping,
                  std::size_t max_bytes) {
  Append_Escaped(out, text.substr(0, max_bytes), escaping);
  if (text.size() > max_bytes) Append_Cut_Marker(out, text.size());
}

}  // namespace base
