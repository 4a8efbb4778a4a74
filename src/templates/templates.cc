/*
 * Renders text templates by compiling each one into a flat instruction list and then running that
 * list against a Translate_Set of named values. Parser makes one pass for "@_NAME_@" tags and
 * "@@KEYWORD@@" statements. It emits text runs as views into the template, tag references with
 * their filters, conditions, and kIf, kJump, kTableBegin and kTableEnd instructions whose targets
 * it patches as statements close. Renderer looks up each tag's value once, then steps through the
 * list, repeating a table body once per row up to the longest vector tag the body names. Parse
 * errors throw Template_Error carrying the template name and line.
 */
#include "templates/templates.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace templates {
namespace {

// Inside a table body this name yields the current row number instead of a looked-up value.
constexpr std::string_view kTableLine = "TABLE_LINE";
// Filter arguments stay far from the 64-bit limit so that the modulo never
// overflows.
constexpr std::size_t kMaxArgumentDigits = 18;

enum class Filter_Kind { kMod, kHtml, kUrl, kUrlComponent, kJs };

struct Filter {
  Filter_Kind kind;
  // The MOD divisor, 1 to 18 digits; the other kinds carry no argument.
  std::int64_t argument = 0;
};

struct Tag_Ref {
  std::string name;
  // Set by the 'Length attribute: the tag yields a count rather than its value.
  bool length = false;
  std::vector<Filter> filters;  // in the order they apply
};

enum class Comparison { kEqual, kNotEqual, kGreater };

// Either a tag reference (is_tag with its index) or a literal text taken from quotes or from a
// bare word.
struct Operand {
  bool is_tag = false;
  std::size_t tag = 0;  // index into Program::tags
  std::string literal;
};

struct Condition {
  Operand left;
  Comparison comparison;
  Operand right;
};

enum class Op { kText, kTag, kIf, kJump, kTableBegin, kTableEnd };

// The template compiles to a flat list with jumps, so that neither parsing
// nor rendering recurses however deeply statements nest.
struct Instruction {
  Op op;
  // A view into the template text, so the template must outlive the Program; Render keeps both
  // alive together.
  std::string_view text;   // kText
  std::size_t index = 0;   // kTag: tag; kIf: condition; kTableBegin: table
  std::size_t target = 0;  // kIf when false, kJump, kTableBegin when no row,
                           // kTableEnd back to the body
};

// Everything the Parser produces; instructions refer to tags, conditions and tables by their index
// in the other vectors.
struct Program {
  std::vector<Instruction> code;
  std::vector<Tag_Ref> tags;
  std::vector<Condition> conditions;
  std::vector<std::vector<std::string>> table_names;  // vector tags per table
};

// Newline is not blank: it ends an @@IF@@ expression and decides whether a statement stands alone
// on its line.
bool Is_Blank(char character) {
  return character == ' ' || character == '\t' || character == '\r';
}
// The characters of a statement keyword, as in END_TABLE.
bool Is_Upper(char character) {
  return (character >= 'A' && character <= 'Z') || character == '_';
}
bool Is_Name_Char(char character) {
  return (character >= 'A' && character <= 'Z') ||
         (character >= 'a' && character <= 'z') ||
         (character >= '0' && character <= '9') || character == '_';
}
// Adds ':' between filters, '(' and ')' around a MOD argument and '\'' before an attribute; '@' is
// never among them.
bool Is_Tag_Char(char character) {
  return Is_Name_Char(character) || character == ':' || character == '(' ||
         character == ')' || character == '\'';
}

class Parser {
 public:
  Parser(std::string_view text, std::string_view name)
      : text_(text), name_(name) {}

  // Each '@' may start a tag, a statement or nothing. Text between recognized items is emitted
  // only when the next item is found, or at the end.
  Program Run() {
    std::size_t pos = 0;
    while (true) {
      const std::size_t at = text_.find('@', pos);
      // A lone '@' as the last byte can start nothing and stays text.
      if (at == std::string_view::npos || at + 1 >= text_.size()) break;
      if (text_[at + 1] == '_') {
        const std::size_t end = Scan_Tag(at);
        // Something that only looks like a tag, such as "@_ x", stays text, and scanning resumes
        // right after its '@'.
        if (end == std::string_view::npos) {
          pos = at + 1;
          continue;
        }
        Emit_Text(text_start_, at);
        Emit(Op::kTag, Parse_Tag(at, end));
        pos = text_start_ = end;
      } else if (text_[at + 1] == '@') {
        std::size_t k = at + 2;
        while (k < text_.size() && Is_Upper(text_[k])) ++k;
        // No keyword or no closing "@@" means plain text, so "@@foo" is written as it stands.
        if (k == at + 2 || text_.substr(k, 2) != "@@") {
          pos = at + 1;
          continue;
        }
        pos = Statement(at, text_.substr(at + 2, k - at - 2), k + 2);
        text_start_ = pos;
      } else {
        pos = at + 1;
      }
    }
    Emit_Text(text_start_, text_.size());
    // Reports the innermost statement left open, at the line where it opened.
    if (!open_.empty()) {
      const Open& open_tag = open_.back();
      Fail(open_tag.pos,
           open_tag.is_table ? "@@TABLE@@ not closed" : "@@IF@@ not closed");
    }
    return std::move(program_);
  }

 private:
  struct Open {
    bool is_table;
    std::size_t pos;          // of the opening statement, for errors
    std::size_t instruction;  // kIf or kTableBegin
    std::size_t else_jump = 0;
    bool has_else = false;
  };

  [[noreturn]] void Fail(std::size_t pos, std::string_view what) const {
    const std::size_t line =
        1 + std::count(text_.begin(), text_.begin() + pos, '\n');
    throw Template_Error(std::string(name_) + ":" + std::to_string(line) +
                         ": " + std::string(what));
  }

  // Returns the new instruction's index so a later statement can patch its target.
  std::size_t Emit(Op op, std::size_t index = 0, std::size_t target = 0) {
    program_.code.push_back({op, {}, index, target});
    return program_.code.size() - 1;
  }

  // Empty ranges emit nothing, so adjacent items leave no zero-length text instructions.
  void Emit_Text(std::size_t from, std::size_t to) {
    if (to > from) {
      program_.code.push_back({Op::kText, text_.substr(from, to - from)});
    }
  }

  // Position after the "_@" closing the tag that starts at at, or npos when
  // the text there is no tag. The characters scanned can never hold '@', so
  // scans from different starts never overlap and the whole pass stays
  // linear.
  std::size_t Scan_Tag(std::size_t at) const {
    // Example: at "@_X_@" the scan stops at the '_' before the closing '@' and returns the
    // position just past it; "@__@" names nothing and gives npos.
    for (std::size_t i = at + 2; i < text_.size(); ++i) {
      const char character = text_[i];
      if (character == '_' && i + 1 < text_.size() && text_[i + 1] == '@') {
        return i == at + 2 ? std::string_view::npos : i + 2;
      }
      if (!Is_Tag_Char(character)) return std::string_view::npos;
    }
    return std::string_view::npos;
  }

  // Parses the tag text_[at, end) and returns its index in the program.
  std::size_t Parse_Tag(std::size_t at, std::size_t end) {
    // content drops the leading "@_" and trailing "_@"; each part before a ':' is a filter, and
    // the last part is the name with an optional attribute.
    std::string_view content = text_.substr(at + 2, end - at - 4);
    std::vector<std::string_view> parts;
    for (std::size_t colon; (colon = content.find(':')) != content.npos;) {
      parts.push_back(content.substr(0, colon));
      content.remove_prefix(colon + 1);
    }
    Tag_Ref ref;
    const std::size_t quote = content.find('\'');
    std::string_view name = content.substr(0, quote);
    if (quote != content.npos) {
      const std::string_view attribute = content.substr(quote + 1);
      if (attribute != "Length") {
        Fail(at, "unknown attribute '" + std::string(attribute));
      }
      ref.length = true;
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), Is_Name_Char)) {
      Fail(at, "bad tag name \"" + std::string(name) + "\"");
    }
    ref.name = std::string(name);
    // Filters are stored innermost first: in "@_HTML:MOD(3):N_@" MOD applies to the value, then
    // HTML to its result.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      ref.filters.push_back(Parse_Filter(at, *it));
    }
    // Inside a table, every tag but TABLE_LINE is a possible row source, and Rows later measures
    // each such name.
    if (table_ && ref.name != kTableLine) {
      program_.table_names[table_->index].push_back(ref.name);
    }
    program_.tags.push_back(std::move(ref));
    return program_.tags.size() - 1;
  }

  Filter Parse_Filter(std::size_t at, std::string_view text) const {
    std::string_view name = text;
    std::string_view argument;
    bool has_argument = false;
    // The argument is whatever lies between the first '(' and a final ')'.
    const std::size_t open = text.find('(');
    if (open != text.npos) {
      if (text.back() != ')')
        Fail(at, "bad filter \"" + std::string(text) + "\"");
      name = text.substr(0, open);
      argument = text.substr(open + 1, text.size() - open - 2);
      has_argument = true;
    }
    const std::pair<std::string_view, Filter_Kind> known[] = {
        {"MOD", Filter_Kind::kMod},
        {"HTML", Filter_Kind::kHtml},
        {"URL", Filter_Kind::kUrl},
        {"URL_COMPONENT", Filter_Kind::kUrlComponent},
        {"JS", Filter_Kind::kJs}};
    for (const auto& [known_name, kind] : known) {
      if (name != known_name) continue;
      // MOD requires an argument and every other filter refuses one.
      if (kind != Filter_Kind::kMod) {
        if (has_argument) {
          Fail(at, "filter " + std::string(name) + " takes no argument");
        }
        return {kind};
      }
      std::int64_t count = 0;
      const char* last = argument.data() + argument.size();
      // The digit limit keeps the value below 10^18, so from_chars cannot overflow; "0" is refused
      // by count <= 0, and "+3" or "-3" by the digit check.
      const bool digits_only =
          !argument.empty() && argument.size() <= kMaxArgumentDigits &&
          std::all_of(argument.begin(), argument.end(), [](char character) {
            return character >= '0' && character <= '9';
          });
      if (!digits_only ||
          std::from_chars(argument.data(), last, count).ptr != last ||
          count <= 0) {
        Fail(at, "filter MOD needs a positive integer argument");
      }
      return {kind, count};
    }
    // Fail never returns, so no value is needed after the loop.
    Fail(at, "unknown filter \"" + std::string(text) + "\"");
  }

  // Handles the statement keyword found at at (ending at end) and returns
  // where the text continues. A statement alone on its line takes the whole
  // line with it; @@IF@@ always takes the rest of its line as expression.
  std::size_t Statement(std::size_t at, std::string_view keyword,
                        std::size_t end) {
    // Walks back over blanks to learn whether only blanks precede the keyword on its line,
    // stopping at text_start_ so text already emitted is never cut.
    std::size_t before = at;
    while (before > text_start_ && Is_Blank(text_[before - 1])) --before;
    const bool alone_before = before == 0 || text_[before - 1] == '\n';
    // The newline ending the expression is consumed with it; leading blanks are dropped only when
    // nothing else precedes them, as in "  @@IF@@ @_N_@ > 3".
    if (keyword == "IF") {
      std::size_t eol = text_.find('\n', end);
      const std::size_t next = eol == text_.npos ? text_.size() : eol + 1;
      if (eol == text_.npos) eol = text_.size();
      Emit_Text(text_start_, alone_before ? before : at);
      const std::size_t condition = Parse_Condition(at, end, eol);
      open_.push_back({false, at, Emit(Op::kIf, condition)});
      return next;
    }
    std::size_t after = end;
    while (after < text_.size() && Is_Blank(text_[after])) ++after;
    // A statement with only blanks around it on its line drops those blanks and its newline, so "
    // @@END_IF@@" leaves no empty line in the output.
    const bool alone =
        alone_before && (after == text_.size() || text_[after] == '\n');
    Emit_Text(text_start_, alone ? before : at);
    if (keyword == "TABLE") {
      // Tables cannot nest because there is one row counter, while @@IF@@ may appear inside a
      // table.
      if (table_) Fail(at, "@@TABLE@@ inside another @@TABLE@@");
      program_.table_names.emplace_back();
      table_ = Table{program_.table_names.size() - 1};
      open_.push_back(
          {true, at, Emit(Op::kTableBegin, program_.table_names.size() - 1)});
    } else if (keyword == "END_TABLE") {
      // END_TABLE must close the innermost statement, so an @@IF@@ still open inside the table
      // makes it fail.
      if (open_.empty() || !open_.back().is_table) {
        Fail(at, table_ ? "@@END_TABLE@@ before @@END_IF@@"
                        : "@@END_TABLE@@ without @@TABLE@@");
      }
      std::vector<std::string>& names = program_.table_names[table_->index];
      // Sorting and removing duplicates lets Rows look up each name once per render.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      const std::size_t begin = open_.back().instruction;
      // The loop end jumps back to the first body instruction, and the begin's target points just
      // past the end, where an empty table goes.
      Emit(Op::kTableEnd, 0, begin + 1);
      program_.code[begin].target = program_.code.size();
      open_.pop_back();
      table_.reset();
    } else if (keyword == "ELSE") {
      if (open_.empty() || open_.back().is_table || open_.back().has_else) {
        Fail(at, "@@ELSE@@ without @@IF@@");
      }
      Open& open_tag = open_.back();
      open_tag.has_else = true;
      // The jump ends the then-branch by skipping the else-branch, and the kIf's false target
      // becomes the first else instruction.
      open_tag.else_jump = Emit(Op::kJump);
      program_.code[open_tag.instruction].target = program_.code.size();
    } else if (keyword == "END_IF") {
      if (open_.empty() || open_.back().is_table) {
        Fail(at, "@@END_IF@@ without @@IF@@");
      }
      const Open& open_tag = open_.back();
      // With an else, the jump emitted at ELSE lands here; without one, the kIf's false target
      // does.
      program_
          .code[open_tag.has_else ? open_tag.else_jump : open_tag.instruction]
          .target = program_.code.size();
      open_.pop_back();
    } else {
      Fail(at, "unknown statement @@" + std::string(keyword) + "@@");
    }
    // A standalone statement continues after its newline; min keeps the position inside the text
    // when no newline follows.
    return alone ? std::min(after + 1, text_.size()) : end;
  }

  // Parses "operand comparison operand" in text_[from, to).
  std::size_t Parse_Condition(std::size_t at, std::size_t from,
                              std::size_t to) {
    std::size_t pos = from;
    auto skip_blanks = [&] {
      while (pos < to && Is_Blank(text_[pos])) ++pos;
    };
    // An operand is a tag, a double-quoted text (which may hold blanks and '='), or a bare word
    // ending at a blank, a quote, '=', '>' or "/=".
    auto operand = [&]() -> Operand {
      skip_blanks();
      if (pos >= to) Fail(at, "@@IF@@ expression incomplete");
      Operand result;
      if (text_.substr(pos, 2) == "@_") {
        const std::size_t end = Scan_Tag(pos);
        // The tag must lie wholly within this line's expression.
        if (end == text_.npos || end > to) Fail(at, "bad tag in @@IF@@");
        result.is_tag = true;
        result.tag = Parse_Tag(pos, end);
        pos = end;
      } else if (text_[pos] == '"') {
        const std::size_t close = text_.find('"', pos + 1);
        if (close == text_.npos || close >= to) {
          Fail(at, "unterminated text in @@IF@@");
        }
        result.literal = std::string(text_.substr(pos + 1, close - pos - 1));
        pos = close + 1;
      } else {
        const std::size_t start = pos;
        while (pos < to && !Is_Blank(text_[pos]) && text_[pos] != '"' &&
               text_[pos] != '=' && text_[pos] != '>' &&
               text_.substr(pos, 2) != "/=") {
          ++pos;
        }
        if (pos == start) Fail(at, "@@IF@@ expression incomplete");
        result.literal = std::string(text_.substr(start, pos - start));
      }
      return result;
    };
    Condition condition;
    condition.left = operand();
    skip_blanks();
    // "/=" is checked before '=' because a bare word stops at "/=", leaving it here.
    if (text_.substr(pos, 2) == "/=") {
      condition.comparison = Comparison::kNotEqual;
      pos += 2;
    } else if (pos < to && text_[pos] == '=') {
      condition.comparison = Comparison::kEqual;
      ++pos;
    } else if (pos < to && text_[pos] == '>') {
      condition.comparison = Comparison::kGreater;
      ++pos;
    } else {
      Fail(at, "@@IF@@ needs one of =, /=, >");
    }
    condition.right = operand();
    skip_blanks();
    // Only blanks may follow the right operand: one comparison per @@IF@@.
    if (pos != to) Fail(at, "unexpected text after @@IF@@ expression");
    program_.conditions.push_back(std::move(condition));
    return program_.conditions.size() - 1;
  }

  struct Table {
    std::size_t index;
  };

  std::string_view text_;
  std::string_view name_;
  std::size_t text_start_ = 0;  // start of the text not yet emitted
  std::vector<Open> open_;
  std::optional<Table> table_;
  Program program_;
};

constexpr char kHex[] = "0123456789ABCDEF";

// Any byte outside this set, including every byte of a multi-byte UTF-8 character, is
// percent-encoded.
bool Is_Unreserved(unsigned char character) {
  return (character >= 'A' && character <= 'Z') ||
         (character >= 'a' && character <= 'z') ||
         (character >= '0' && character <= '9') || character == '-' ||
         character == '.' || character == '_' || character == '~';
}

// Example: "a b/c" gives "a%20b/c" with keep_slash and "a%20b%2Fc" without; the hex digits are
// upper-case.
void Percent_Encode_Into(std::string& out, std::string_view text,
                         bool keep_slash) {
  // Runs of bytes kept as they are go in one append: names are mostly such
  // runs, and a page holds thousands of them.
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (Is_Unreserved(byte) || (keep_slash && byte == '/')) continue;
    const char escape[] = {'%', kHex[byte >> 4], kHex[byte & 15]};
    out.append(text.substr(done, i - done)).append(escape, sizeof escape);
    done = i + 1;
  }
  out.append(text.substr(done));
}

std::string Percent_Encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  Percent_Encode_Into(out, text, keep_slash);
  return out;
}

void Append_Unicode_Escape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(code >> shift) & 15];
}

// Quotes and < > & become \uXXXX rather than \" so that the result is also
// safe inside an HTML attribute or a script element.
void Js_Escape_Into(std::string& out, std::string_view text) {
  // Runs of bytes kept as they are go in one append.
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      out.append(text.substr(done, i - done)).append("\\\\");
      done = i + 1;
    } else if (byte < 0x20 || byte == '"' || byte == '\'' || byte == '<' ||
               byte == '>' || byte == '&') {
      out.append(text.substr(done, i - done));
      Append_Unicode_Escape(out, byte);
      done = i + 1;
    } else if (byte == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line inside older scripts' string literals.
      out.append(text.substr(done, i - done));
      // The bytes E2 80 A8 give 0x2000 + 0xA8 - 0x80 = 0x2028, and E2 80 A9 give 0x2029.
      Append_Unicode_Escape(
          out, 0x2000 + static_cast<unsigned char>(text[i + 2]) - 0x80);
      // Skips the two continuation bytes just consumed.
      i += 2;
      done = i + 1;
    }
  }
  out.append(text.substr(done));
}

std::string Js_Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Js_Escape_Into(out, text);
  return out;
}

// Replaces & < > " and ' with entities; every other byte, UTF-8 included, is copied in runs.
void Html_Escape_Into(std::string& out, std::string_view text) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    out.append(text.substr(done, i - done));
    out.append(entity);
    done = i + 1;
  }
  out.append(text.substr(done));
}

// Appends value through filters; the usual single escaping filter writes
// straight into out, anything else goes through a temporary.
void Append_Filtered(std::string& out, const std::vector<Filter>& filters,
                     std::string_view value);

// An optional sign, then at least one digit: "-12" and "+0" qualify, while "-" and "1.5" do not.
bool Is_Integer(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+'))
    text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char character) {
           return character >= '0' && character <= '9';
         });
}

// Compares two integer texts of any length by value.
int Compare_Integers(std::string_view left, std::string_view right) {
  // Callers pass only texts Is_Integer accepted, so text[0] exists. Zero in any form, "-0"
  // included, becomes non-negative with empty digits.
  auto split = [](std::string_view text) {
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+') text.remove_prefix(1);
    const std::size_t first = text.find_first_not_of('0');
    text = first == text.npos ? std::string_view() : text.substr(first);
    return std::pair<bool, std::string_view>(negative && !text.empty(), text);
  };
  const auto [a_negative, a_digits] = split(left);
  const auto [b_negative, b_digits] = split(right);
  if (a_negative != b_negative) return a_negative ? -1 : 1;
  // Equal-signed magnitudes compare first by digit count, then digit by digit: "007" against "10"
  // compares "7" with "10" and gives -1.
  int magnitude = a_digits.size() != b_digits.size()
                      ? (a_digits.size() < b_digits.size() ? -1 : 1)
                      : a_digits.compare(b_digits);
  magnitude = magnitude < 0 ? -1 : (magnitude > 0 ? 1 : 0);
  // For negatives the larger magnitude is the smaller number, so the sign flips.
  return a_negative ? -magnitude : magnitude;
}

std::string Apply_Mod(std::string value, std::int64_t count) {
  std::int64_t number = 0;
  const char* last = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), last, number);
  // A value that is not a whole integer in range, such as "abc" or "1.5", passes unchanged.
  if (value.empty() || ec != std::errc() || ptr != last) return value;
  // Adding count makes the result non-negative: -7 MOD 3 gives (-1 + 3) % 3 = 2, and since both
  // terms stay below 10^18 the sum cannot overflow.
  return std::to_string((number % count + count) % count);
}

// Each filter takes the previous filter's result, in stored order.
std::string Apply(const std::vector<Filter>& filters, std::string value) {
  for (const Filter& filter : filters) {
    switch (filter.kind) {
      case Filter_Kind::kMod:
        value = Apply_Mod(std::move(value), filter.argument);
        break;
      case Filter_Kind::kHtml:
        value = Html_Escape(value);
        break;
      case Filter_Kind::kUrl:
        value = Percent_Encode(value, true);
        break;
      case Filter_Kind::kUrlComponent:
        value = Percent_Encode(value, false);
        break;
      case Filter_Kind::kJs:
        value = Js_Escape(value);
        break;
    }
  }
  return value;
}

void Append_Filtered(std::string& out, const std::vector<Filter>& filters,
                     std::string_view value) {
  if (filters.empty()) {
    out.append(value);
    return;
  }
  // A lone escaping filter writes straight into out; MOD, or a chain of filters, falls through to
  // Apply with a temporary string.
  if (filters.size() == 1) {
    switch (filters[0].kind) {
      case Filter_Kind::kHtml:
        Html_Escape_Into(out, value);
        return;
      case Filter_Kind::kUrl:
        Percent_Encode_Into(out, value, true);
        return;
      case Filter_Kind::kUrlComponent:
        Percent_Encode_Into(out, value, false);
        return;
      case Filter_Kind::kJs:
        Js_Escape_Into(out, value);
        return;
      case Filter_Kind::kMod:
        break;
    }
  }
  out += Apply(filters, std::string(value));
}

class Renderer {
 public:
  // Each tag's value is looked up once, not at every use.
  Renderer(const Program& program, const Translate_Set& set)
      : program_(program), set_(set) {
    // values_ runs parallel to program.tags, and a null entry means the name is absent from the
    // set.
    values_.reserve(program.tags.size());
    for (const Tag_Ref& ref : program.tags)
      values_.push_back(set.Find(ref.name));
  }

  std::string Run() {
    const std::vector<Instruction>& code = program_.code;
    // One buffer of about the page's size: no growth by steps, no copies.
    out_.reserve(Estimate());
    std::size_t position = 0;
    // kIf and kJump set the position from patched targets, so any nesting runs without recursion.
    while (position < code.size()) {
      const Instruction& instruction = code[position];
      switch (instruction.op) {
        case Op::kText:
          out_ += instruction.text;
          ++position;
          break;
        case Op::kTag:
          Append_Value(instruction.index);
          ++position;
          break;
        case Op::kIf:
          // A false condition goes to the else-branch, or past END_IF when there is none.
          position = Holds(program_.conditions[instruction.index])
                         ? position + 1
                         : instruction.target;
          break;
        case Op::kJump:
          position = instruction.target;
          break;
        case Op::kTableBegin:
          // rows_ is the longest vector among the body's tags; a body naming no vector tag has 0
          // rows and is skipped.
          rows_ = Rows(program_.table_names[instruction.index]);
          // Rows count from 1 so that In_Table holds throughout the body.
          row_ = rows_ == 0 ? 0 : 1;
          position = rows_ == 0 ? instruction.target : position + 1;
          break;
        case Op::kTableEnd:
          // Example: with 3 rows the body runs with row_ at 1, 2 and 3; after the third pass row_
          // returns to 0 and execution moves past the table.
          if (row_ < rows_) {
            ++row_;
            position = instruction.target;
          } else {
            row_ = 0;
            ++position;
          }
          break;
      }
    }
    return std::move(out_);
  }

 private:
  bool In_Table() const { return row_ > 0; }

  // Bytes of the values of a tag as written outside a table, unfiltered.
  static std::size_t Value_Size(const Value* value) {
    // An absent tag adds nothing.
    if (value == nullptr) return 0;
    if (const std::string* text = std::get_if<std::string>(value)) {
      return text->size();
    }
    const Tag& tag = std::get<Tag>(*value);
    // The joined size is approximated as each value plus one separator apiece.
    std::size_t size = tag.Size() * tag.Separator().size();
    for (const std::string& tag_value : tag.Values()) size += tag_value.size();
    return size;
  }

  // About the output's size: the template's texts (a table's once per row)
  // and every value once per use, with room for some escaping.
  std::size_t Estimate() const {
    const std::vector<Instruction>& code = program_.code;
    std::size_t size = 0;
    std::size_t rows = 1;
    for (const Instruction& instruction : code) {
      switch (instruction.op) {
        case Op::kText:
          // Text inside a table counts once per row of that table.
          size += instruction.text.size() * rows;
          break;
        case Op::kTag:
          size += Value_Size(values_[instruction.index]);
          break;
        case Op::kTableBegin:
          rows = std::max<std::size_t>(
              Rows(program_.table_names[instruction.index]), 1);
          break;
        case Op::kTableEnd:
          rows = 1;
          break;
        default:
          break;
      }
    }
    // An eighth more leaves room for escaping that lengthens values.
    return size + size / 8;
  }

  // Value_Of, written straight into the output.
  void Append_Value(std::size_t index) {
    const Tag_Ref& ref = program_.tags[index];
    // Length attributes and the row number are small computed texts built through Value_Of; every
    // other value is appended with no temporary.
    if (ref.length || (In_Table() && ref.name == kTableLine)) {
      out_ += Value_Of(index);
      return;
    }
    const Value* value = values_[index];
    if (value == nullptr) return;
    if (const std::string* text = std::get_if<std::string>(value)) {
      Append_Filtered(out_, ref.filters, *text);
      return;
    }
    const Tag& tag = std::get<Tag>(*value);
    if (In_Table()) {
      // Inside a table a vector tag writes its row_-th value; a vector shorter than the table
      // writes an empty value for the missing rows, still passed through the filters.
      Append_Filtered(out_, ref.filters,
                      row_ <= tag.Size()
                          ? std::string_view(tag.Values()[row_ - 1])
                          : std::string_view());
      return;
    }
    // Outside a table a vector tag writes all its values, each filtered on its own, joined by the
    // tag's separator.
    for (std::size_t i = 0; i < tag.Size(); ++i) {
      if (i > 0) out_ += tag.Separator();
      Append_Filtered(out_, ref.filters, tag.Values()[i]);
    }
  }

  // Plain text values are skipped; only vector tags set the row count.
  std::size_t Rows(const std::vector<std::string>& names) const {
    std::size_t rows = 0;
    for (const std::string& name : names) {
      const Value* value = set_.Find(name);
      if (const Tag* tag = value ? std::get_if<Tag>(value) : nullptr) {
        rows = std::max(rows, tag->Size());
      }
    }
    return rows;
  }

  // Gives the value as a string, for conditions and for Length and TABLE_LINE tags. Length gives
  // "1" for plain text and the value count for a vector.
  std::string Value_Of(std::size_t index) const {
    const Tag_Ref& ref = program_.tags[index];
    // TABLE_LINE is special only inside a table; outside one it is looked up as an ordinary name.
    if (In_Table() && ref.name == kTableLine) {
      return Apply(ref.filters, ref.length ? "1" : std::to_string(row_));
    }
    const Value* value = values_[index];
    if (value == nullptr) return {};
    if (const std::string* text = std::get_if<std::string>(value)) {
      return Apply(ref.filters, ref.length ? std::string("1") : *text);
    }
    const Tag& tag = std::get<Tag>(*value);
    if (ref.length) return Apply(ref.filters, std::to_string(tag.Size()));
    if (In_Table()) {
      return row_ <= tag.Size() ? Apply(ref.filters, tag.Values()[row_ - 1])
                                : Apply(ref.filters, {});
    }
    std::string joined;
    for (std::size_t i = 0; i < tag.Size(); ++i) {
      if (i > 0) joined += tag.Separator();
      joined += Apply(ref.filters, tag.Values()[i]);
    }
    return joined;
  }

  std::string Operand_Value(const Operand& operand) const {
    return operand.is_tag ? Value_Of(operand.tag) : operand.literal;
  }

  bool Holds(const Condition& condition) const {
    const std::string left = Operand_Value(condition.left);
    const std::string right = Operand_Value(condition.right);
    // Two integer texts compare by value, so "10" > "9" holds; any other pair compares bytewise,
    // so "b" > "abc" holds too.
    const int order = Is_Integer(left) && Is_Integer(right)
                          ? Compare_Integers(left, right)
                          : left.compare(right);
    switch (condition.comparison) {
      case Comparison::kEqual:
        return order == 0;
      case Comparison::kNotEqual:
        return order != 0;
      case Comparison::kGreater:
        return order > 0;
    }
    return false;
  }

  const Program& program_;
  const Translate_Set& set_;
  std::vector<const Value*> values_;  // per tag of the program, or null
  std::string out_;
  std::size_t rows_ = 0;
  std::size_t row_ = 0;  // 0 outside a table
};

// The whole file, or nullopt when it cannot be opened or read (a directory
// opens but fails to read).
std::optional<std::string> Read_File(const std::string& filename) {
  // Binary mode keeps the bytes as stored, with no line-end conversion.
  std::ifstream in(filename, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char buffer[16384];
  // The last partial block sets failbit but still reports its bytes through gcount, so the loop
  // continues while a full read succeeds or any bytes arrive.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  // Only bad() marks a read error; eof and fail are the normal end of the file.
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

std::string Render(std::string_view text, const Translate_Set& set,
                   std::string_view name_for_errors) {
  // The Program holds views into text, which stays alive until Render returns.
  const Program program = Parser(text, name_for_errors).Run();
  return Renderer(program, set).Run();
}

std::string Parse(const std::string& filename, const Translate_Set& set,
                  const Loader& loader, std::string_view name_for_errors) {
  // Errors name the file itself unless the caller gave another name.
  if (name_for_errors.empty()) name_for_errors = filename;
  std::optional<std::string> content;
  // A loader that returns nullopt falls back to reading the file from disk.
  if (loader) content = loader(filename);
  if (!content) content = Read_File(filename);
  if (!content) {
    throw Template_Not_Found(std::string(name_for_errors) +
                             ": template not found");
  }
  return Render(*content, set, name_for_errors);
}

std::string Html_Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Html_Escape_Into(out, text);
  return out;
}

}  // namespace templates
