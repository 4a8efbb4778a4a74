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
    SCOPED_TRACE(testing::Message()
                 << (c.escaping == Escaping::kLog_Line ? "log line: "
                                                       : "access log: ")
                 << c.expected);
    EXPECT_EQ(base::Escaped(c.text, c.escaping), c.expected);
  }
}

TEST(EscapeTest, AppendKeepsWhatIsThere) {
  std::string line = "DEBUG - ";
  base::Append_Escaped(line, "x\ny", Escaping::kLog_Line);
  EXPECT_EQ(line, "DEBUG - x\\ny");
}

}  // namespace
