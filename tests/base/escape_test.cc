/*
 * Tests the two escaping rules. kLog_Line writes line breaks as \n and \r and other control bytes
 * as uppercase hex, and keeps tab, quotes, backslash and high bytes. kAccess_Log_Field writes
 * control bytes including tab, DEL, quote, backslash and bytes from 0x80 as lowercase hex. Other
 * tests cover appending to a line and cutting fields at kMax_Field_Bytes with a marker.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::Escaping;

TEST(EscapeTest, EachRuleEscapesItsOwnBytes) {
  struct Case {
    Escaping escaping;
    std::string text;
    std::string expected;
  } cases[] = {
      {Escaping::kLog_Line, "plain text", "plain text"},
      {Escaping::kLog_Line, "a\nb\rc", "a\\nb\\rc"},
      {Escaping::kLog_Line, "tab\tstays", "tab\tstays"},
      {Escaping::kLog_Line, std::string("\x01\x1b\x7f", 3), "\\x01\\x1B\\x7F"},
      {Escaping::kLog_Line, std::string("\0", 1), "\\x00"},
      {Escaping::kLog_Line, "\"quoted\" \\ \xc3\xa9", "\"quoted\" \\ \xc3\xa9"},
      {Escaping::kAccess_Log_Field, "/a?b=1", "/a?b=1"},
      {Escaping::kAccess_Log_Field, "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {Escaping::kAccess_Log_Field, "\x1b\x7f", "\\x1b\\x7f"},
      {Escaping::kAccess_Log_Field, "c\"d\\e", "c\\x22d\\x5ce"},
      {Escaping::kAccess_Log_Field, "\xc3\xa9", "\\xc3\\xa9"},
  };
  for (const auto& c : cases) {
    // The trace names the rule and the expected text, so a failing case can be told apart.
    SCOPED_TRACE(testing::Message()
                 << (c.escaping == Escaping::kLog_Line ? "log line: "
                                                       : "access log: ")
                 << c.expected);
    EXPECT_EQ(base::Escaped(c.text, c.escaping), c.expected);
  }
}

// Texts are read eight bytes at a time: each rule's bytes and their
// neighbours that stay, at every place of texts around that width.
TEST(EscapeTest, EveryPlaceOfAByteIsJudgedAlike) {
  struct Case {
    Escaping escaping;
    char byte;
    std::string escaped;
  } cases[] = {
      {Escaping::kLog_Line, '\n', "\\n"},
      {Escaping::kLog_Line, '\x1f', "\\x1F"},
      {Escaping::kLog_Line, '\x7f', "\\x7F"},
      {Escaping::kLog_Line, '\t', "\t"},
      {Escaping::kLog_Line, ' ', " "},
      {Escaping::kLog_Line, '\x80', "\x80"},
      {Escaping::kLog_Line, '"', "\""},
      {Escaping::kAccess_Log_Field, '\0', "\\x00"},
      {Escaping::kAccess_Log_Field, '\t', "\\x09"},
      {Escaping::kAccess_Log_Field, '\x1f', "\\x1f"},
      {Escaping::kAccess_Log_Field, '"', "\\x22"},
      {Escaping::kAccess_Log_Field, '\\', "\\x5c"},
      {Escaping::kAccess_Log_Field, '\x7f', "\\x7f"},
      {Escaping::kAccess_Log_Field, '\x80', "\\x80"},
      {Escaping::kAccess_Log_Field, '\xff', "\\xff"},
      {Escaping::kAccess_Log_Field, ' ', " "},
      {Escaping::kAccess_Log_Field, '!', "!"},
      {Escaping::kAccess_Log_Field, '#', "#"},
      {Escaping::kAccess_Log_Field, '[', "["},
      {Escaping::kAccess_Log_Field, ']', "]"},
      {Escaping::kAccess_Log_Field, '~', "~"},
  };
  for (const Case& c : cases) {
    // Lengths from 1 to 20 put the byte at the start, middle and end of an eight-byte read, and
    // alone in a short tail. For example, length 9 with place 8 leaves it as the only byte of a
    // second read.
    for (std::size_t length = 1; length <= 20; ++length) {
      for (std::size_t place = 0; place < length; ++place) {
        SCOPED_TRACE(testing::Message()
                     << "byte " << int(static_cast<unsigned char>(c.byte))
                     << ", length " << length << ", place " << place);
        std::string text(length, 'a');
        // The other bytes are 'a', which neither rule escapes.
        text[place] = c.byte;
        // For '\n' under kLog_Line at length 3 and place 1, this expects "a" + "\\n" + "a".
        EXPECT_EQ(base::Escaped(text, c.escaping),
                  std::string(place, 'a') + c.escaped +
                      std::string(length - place - 1, 'a'));
      }
    }
  }
}

TEST(EscapeTest, AppendKeepsWhatIsThere) {
  std::string line = "DEBUG - ";
  base::Append_Escaped(line, "x\ny", Escaping::kLog_Line);
  // The existing prefix is kept, and only the appended text is escaped.
  EXPECT_EQ(line, "DEBUG - x\\ny");
}

TEST(EscapeTest, FieldsAreCutAtTheBoundWithAMarker) {
  const std::size_t bound = base::kMax_Field_Bytes;
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {std::string(bound, 'a'), std::string(bound, 'a')},
      {std::string(bound + 1, 'a'),
       std::string(bound, 'a') + "[... 1025 bytes]"},
      {std::string(60 * 1024, 'q'),
       std::string(bound, 'q') + "[... 61440 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    // Plain 'a' and 'q' text is left unchanged by escaping, so Cut_Field and Append_Field must
    // give the same result.
    EXPECT_EQ(base::Cut_Field(c.text), c.expected);
    std::string line = "GET ";
    base::Append_Field(line, c.text, Escaping::kAccess_Log_Field);
    EXPECT_EQ(line, "GET " + c.expected);
  }
  // The cut is made on the outside text, before its bytes are escaped.
  std::string line;
  base::Append_Field(line, std::string(bound + 10, '"'),
                     Escaping::kAccess_Log_Field);
  // Each of the 1034 quotes becomes the four bytes \x22. Because the cut comes first, only 1024
  // quotes are escaped (4 × 1024 bytes), and the marker still counts the 1034 bytes of the text as
  // given.
  EXPECT_EQ(line.size(), 4 * bound + std::string("[... 1034 bytes]").size());
  EXPECT_TRUE(line.ends_with("\\x22[... 1034 bytes]"));
}

}  // namespace
