// Outside texts (paths, names, mail bodies) made safe to write into a line
// of a log, so that none can start a line of its own or forge a field, and
// cut, so that none can make a line of any length.
#ifndef BASE_ESCAPE_H_
#define BASE_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Which bytes are written as escapes, and how.
enum class Escaping {
  // A debug or information line of the log: line feed and carriage return
  // as "\n" and "\r", every other control character but tab (below 0x20,
  // and 0x7F) as "\xHH" in upper-case hexadecimal; every other byte as it
  // is.
  kLog_Line,
  // A quoted field of the access log: every byte outside printable ASCII
  // (tab and bytes from 0x80 included), '"' and '\' as "\xhh" in lower-case
  // hexadecimal.
  kAccess_Log_Field,
};

// Appends `text` to `out` with the bytes that `escaping` names escaped.
// Thread-safe (no state).
void Append_Escaped(std::string& out, std::string_view text, Escaping escaping);

// `text` with the bytes that `escaping` names escaped.
inline std::string Escaped(std::string_view text, Escaping escaping) {
  std::string out;
  out.reserve(text.size());
  Append_Escaped(out, text, escaping);
  return out;
}

// The most bytes of one outside text (a target, a query, a header value, a
// name) that a log line shows. A request line can carry tens of kilobytes,
// and each would otherwise be written whole, to every line that names it;
// paths and names of real pictures stay well below this.
inline constexpr std::size_t kMax_Field_Bytes = 1024;

// `text` cut to its first kMax_Field_Bytes bytes followed by the marker
// "[... N bytes]", N being the length of the whole text; `text` itself when
// it is not longer. Thread-safe (no state).
std::string Cut_Field(std::string_view text);

// Appends `text` cut to its first `max_bytes` bytes, with the bytes that
// `escaping` names escaped, and when it was longer the marker of Cut_Field
// (which needs no escape).
void Append_Field(std::string& out, std::string_view text, Escaping escaping,
                  std::size_t max_bytes = kMax_Field_Bytes);

}  // namespace base

#endif  // BASE_ESCAPE_H_
