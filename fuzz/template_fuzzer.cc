// Template texts rendered with a translation set like the pages' own (texts,
// vector tags, numbers at the 64-bit limits, markup in values), and the
// escaping filters applied to the input as a tag value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "templates/templates.h"

namespace {

using fuzz::Check;
using templates::Assoc;
using templates::Tag;

// Built once, on the first call, and shared by every input; the values include vector tags,
// numbers at and beyond the 64-bit limits, markup, and statement text inside a value.
const templates::Translate_Set& Page_Set() {
  static const templates::Translate_Set set = {
      Assoc("URI", "/photos/2007/"),
      Assoc("DIRS", Tag({"summer", "winter", "<b>&'\""}, "<br>")),
      Assoc("IMAGES", Tag({"IMG_1.JPG", "IMG_2.JPG", "a b.jpg", "x", "y"})),
      Assoc("SELECTIONS", Tag()),
      Assoc("NUMBER", "12"),
      Assoc("MIN", "-9223372036854775808"),
      Assoc("MAX", "9223372036854775807"),
      Assoc("HUGE", "-99999999999999999999999"),
      Assoc("EMPTY", ""),
      Assoc("MARKUP", "<script>alert('@_URI_@')</script>"),
      Assoc("STATEMENT", "@@IF@@ 1 = 1\n@@END_IF@@"),
      Assoc("SEPARATORS", "\xe2\x80\xa8\xe2\x80\xa9\r\n\t\\\""),
  };
  return set;
}

// Letters, digits, '-', '.', '_' and '~': any other byte in URL_COMPONENT output must appear as a
// '%' escape.
bool Is_Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// The input becomes the value of tag V rather than template text, so every byte reaches the
// filters whether or not it would parse.
void Check_Filters(std::string_view input) {
  templates::Translate_Set set;
  set.Insert(Assoc("V", std::string(input)));
  for (char c : templates::Render("@_HTML:V_@", set, "html.tpl")) {
    Check(c != '<' && c != '>' && c != '"' && c != '\'',
          "HTML filter leaves markup");
  }
  const std::string component =
      templates::Render("@_URL_COMPONENT:V_@", set, "url.tpl");
  // A '%' must have two bytes after it, which i then skips so they are not tested as unreserved:
  // in "a%20b", i goes from 1 to 3, then on to 4.
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '%') {
      Check(i + 2 < component.size(), "URL escape cut short");
      i += 2;
    } else {
      Check(Is_Unreserved(component[i]), "URL_COMPONENT leaves a byte");
    }
  }
  const std::string js = templates::Render("@_JS:V_@", set, "js.tpl");
  // No byte below 0x20, no quote, angle bracket or ampersand, and no three-byte sequence E2 80 A8
  // or E2 80 A9 may remain.
  for (std::size_t i = 0; i < js.size(); ++i) {
    const auto c = static_cast<unsigned char>(js[i]);
    Check(
        c >= 0x20 && c != '"' && c != '\'' && c != '<' && c != '>' && c != '&',
        "JS filter leaves a quote, markup or a control character");
    Check(!(c == 0xE2 && i + 2 < js.size() &&
            static_cast<unsigned char>(js[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(js[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(js[i + 2]) == 0xA9)),
          "JS filter leaves a line separator");
    if (c == '\\') ++i;  // the escaped character, checked with its escape
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    // The rendered text is discarded: only a crash, or an exception other than Template_Error,
    // which escapes and aborts the run, counts as a failure.
    templates::Render(input, Page_Set(), "fuzz.tpl");
  } catch (const templates::Template_Error&) {
    // A syntax error is the expected answer to most inputs.
  }
  Check_Filters(input);
  return 0;
}
