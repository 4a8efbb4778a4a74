#include "web/text.h"

namespace web {

namespace {

// ASCII only: header names, ini keys and extensions are ASCII, and other
// bytes must not fold by a locale.
char Lower(char character) {
  return character >= 'A' && character <= 'Z'
             ? static_cast<char>(character - 'A' + 'a')
             : character;
}

}  // namespace

bool Same_Ignoring_Case(std::string_view first, std::string_view second) {
  if (first.size() != second.size()) return false;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (Lower(first[i]) != Lower(second[i])) return false;
  }
  return true;
}

}  // namespace web
