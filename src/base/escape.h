// Outside texts (paths, names, mail bodies) made safe to write into a line
// of a log, so that none can start a line of its own or forge a field.
#ifndef BASE_ESCAPE_H_
#define BASE_ESCAPE_H_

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

}  // namespace base

#endif  // BASE_ESCAPE_H_
