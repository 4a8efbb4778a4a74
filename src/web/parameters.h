// The parameters of one request, from its query string and its form body,
// in the order of the request.
#ifndef WEB_PARAMETERS_H_
#define WEB_PARAMETERS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Name/value pairs in request order; a name may occur several times.
// Positions count from 1. Names compare exactly, or without regard to case
// when the list was made case-insensitive. Thread-compatible.
class Parameter_List {
 public:
  explicit Parameter_List(bool case_sensitive = true)
      : case_sensitive_(case_sensitive) {}

  void Add(std::string name, std::string value);

  // Whether a parameter of that name is present, whatever its value.
  bool Exist(std::string_view name) const;
  // The occurrence-th value of `name` (from 1), "" when there is none.
  std::string Get(std::string_view name, std::size_t occurrence = 1) const;
  // Number of values of `name`.
  std::size_t Count(std::string_view name) const;

  // Number of parameters.
  std::size_t Count() const { return items_.size(); }
  // Name and value at a position; base::Constraint_Error outside
  // 1 .. Count().
  const std::string& Get_Name(std::size_t position) const;
  const std::string& Get_Value(std::size_t position) const;

  // The list as a query string: "?" and the encoded pairs joined by "&",
  // or "" for an empty list.
  std::string URI_Format() const;

 private:
  bool Same(std::string_view name, std::string_view wanted) const;
  const std::pair<std::string, std::string>& At(std::size_t position) const;

  bool case_sensitive_;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace web

#endif  // WEB_PARAMETERS_H_
