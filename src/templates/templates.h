#ifndef TEMPLATES_TEMPLATES_H_
#define TEMPLATES_TEMPLATES_H_

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/exception.h"

// The template engine of the web pages.
//
// Template syntax:
//   @_NAME_@            the value of tag NAME; a tag that the translation set
//                       does not bind renders as nothing. A vector tag outside
//                       a table renders its values joined by its separator.
//   @_NAME'Length_@     the number of values of a vector tag (1 for a text).
//   @_F1:F2:NAME_@      filters, the one nearest the name applied first:
//                       MOD(n)  an integer value modulo n (n > 0); other
//                               values pass unchanged,
//                       HTML    escapes & < > " ' for HTML text and attributes,
//                       URL     percent-encodes all but "/" and the unreserved
//                               characters A-Z a-z 0-9 - . _ ~ (byte by byte),
//                       URL_COMPONENT  as URL, "/" encoded too,
//                       JS      for the inside of a JavaScript string literal:
//                               "\" as "\\"; quotes, < > &, control characters,
//                               U+2028 and U+2029 as \uXXXX.
//                       On a vector tag outside a table each value is filtered
//                       before the values are joined.
//   @@TABLE@@ ... @@END_TABLE@@
//                       the body once per row; the number of rows is the
//                       largest number of values among the vector tags used in
//                       the body (none: no row). Inside, a vector tag stands
//                       for its value of the current row ("" past its end) and
//                       TABLE_LINE for the row number, from 1. Tables do not
//                       nest.
//   @@IF@@ A op B ... [@@ELSE@@ ...] @@END_IF@@
//                       the expression is the rest of the @@IF@@ line: two
//                       operands (a tag, a "quoted" text or a bare word) and
//                       one of "=", "/=", ">". Two integers compare by value,
//                       anything else as texts by byte codes.
// A line holding nothing but one statement (and blanks) leaves no trace in the
// output, not even its line end.
//
// Errors: a template that cannot be read raises Template_Not_Found; a syntax
// error (unclosed or unmatched statement, unknown statement, filter or
// attribute, bad @@IF@@ expression) raises Template_Error. Both messages begin
// with the template's name; a syntax error adds the line, as
// "index.tpl:12: @@END_IF@@ without @@IF@@".
//
// Nothing is cached: each call reads and parses its template anew. All
// functions are thread-safe; the value types are thread-compatible.
namespace templates {

BASE_DECLARE_EXCEPTION(Template_Error, "TEMPLATES.TEMPLATE_ERROR");
// The built-in templates always exist: a missing one is one a request named.
BASE_DECLARE_NOT_FOUND_EXCEPTION(Template_Not_Found,
                                 "TEMPLATES.TEMPLATE_NOT_FOUND");

// A vector tag: an ordered list of texts and the separator put between them
// when the tag is used outside a table. Thread-compatible.
class Tag {
 public:
  Tag() = default;
  explicit Tag(std::vector<std::string> values, std::string separator = ", ")
      : values_(std::move(values)), separator_(std::move(separator)) {}

  Tag& Append(std::string value) {
    values_.push_back(std::move(value));
    return *this;
  }
  std::size_t Size() const { return values_.size(); }
  const std::vector<std::string>& Values() const { return values_; }

  const std::string& Separator() const { return separator_; }
  void Set_Separator(std::string separator) {
    separator_ = std::move(separator);
  }

 private:
  std::vector<std::string> values_;
  std::string separator_ = ", ";
};

using Value = std::variant<std::string, Tag>;

// One tag name bound to a text or a vector tag.
struct Association {
  std::string name;
  Value value;
};

inline Association Assoc(std::string name, std::string text) {
  return {std::move(name), Value(std::move(text))};
}
inline Association Assoc(std::string name, Tag tag) {
  return {std::move(name), Value(std::move(tag))};
}

// The translation table: tag names (case-sensitive) to values. Inserting a
// name again replaces its value. Thread-compatible.
class Translate_Set {
 public:
  Translate_Set() = default;
  Translate_Set(std::initializer_list<Association> associations) {
    for (const Association& association : associations) Insert(association);
  }

  void Insert(Association association) {
    map_.insert_or_assign(std::move(association.name),
                          std::move(association.value));
  }
  // The value bound to name, or null.
  const Value* Find(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Value, std::less<>> map_;
};

// Gives the content of a template by name, or nullopt when it has none.
using Loader =
    std::function<std::optional<std::string>(const std::string& name)>;

// Renders the template file filename with set. The loader, when given, is
// asked first (the built-in files); when it has no such name the file is read
// from disk. Throws Template_Not_Found and Template_Error, whose messages
// name the template by name_for_errors, or by filename when it is empty.
std::string Parse(const std::string& filename, const Translate_Set& set,
                  const Loader& loader = {},
                  std::string_view name_for_errors = {});

// Renders the template text; name_for_errors names it in error messages.
// Throws Template_Error.
std::string Render(std::string_view text, const Translate_Set& set,
                   std::string_view name_for_errors);

// The text with & < > " ' escaped for HTML text and attribute values (the
// HTML filter).
std::string Html_Escape(std::string_view text);

}  // namespace templates

#endif  // TEMPLATES_TEMPLATES_H_
