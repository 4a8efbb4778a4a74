/*
 * Holds request parameters as a vector of name/value pairs in arrival order. Every lookup scans
 * the vector and compares names through Same, which follows the case flag set at construction.
 * Positional access counts from 1 and is checked by At. URI_Format encodes each name and value
 * with url::Encode.
 */
#include "web/parameters.h"

#include "base/exception.h"
#include "web/text.h"
#include "web/url.h"

namespace web {

void Parameter_List::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

bool Parameter_List::Same(std::string_view name,
                          std::string_view wanted) const {
  return case_sensitive_ ? name == wanted : Same_Ignoring_Case(name, wanted);
}

bool Parameter_List::Exist(std::string_view name) const {
  for (const auto& item : items_) {
    if (Same(item.first, name)) return true;
  }
  return false;
}

std::string Parameter_List::Get(std::string_view name,
                                std::size_t occurrence) const {
  for (const auto& item : items_) {
    // occurrence drops only on matching names. With a=1, b=2, a=3 and occurrence 2, the second "a"
    // brings it to zero, so "3" is returned.
    if (Same(item.first, name) && --occurrence == 0) return item.second;
  }
  return std::string();
}

std::size_t Parameter_List::Count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& item : items_) {
    if (Same(item.first, name)) ++count;
  }
  return count;
}

const std::pair<std::string, std::string>& Parameter_List::At(
    std::size_t position) const {
  // Position 0 is refused too, because positions count from 1.
  if (position < 1 || position > items_.size()) {
    throw base::Constraint_Error("web-parameters: no parameter at position " +
                                 std::to_string(position));
  }
  return items_[position - 1];
}

const std::string& Parameter_List::Get_Name(std::size_t position) const {
  return At(position).first;
}

const std::string& Parameter_List::Get_Value(std::size_t position) const {
  return At(position).second;
}

std::string Parameter_List::URI_Format() const {
  std::string out;
  for (const auto& [name, value] : items_) {
    // The first pair is preceded by "?" and each later pair by "&", so an empty list gives "".
    out += out.empty() ? '?' : '&';
    out += url::Encode(name);
    out += '=';
    out += url::Encode(value);
  }
  return out;
}

}  // namespace web
