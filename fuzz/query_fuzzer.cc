// Query strings and application/x-www-form-urlencoded bodies: decoded into
// the request's parameter list, read back the ways the handlers read it,
// and written out again as a query string.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "fuzz/fuzz_support.h"
#include "web/parameters.h"
#include "web/url.h"

namespace {

using fuzz::Check;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Positions in the list are 1-based, so pairs[i] is read back at position i + 1, and every reader
// must give back the pairs in their decoded order.
void Check_List(const Pairs& pairs, bool case_sensitive) {
  web::Parameter_List list(case_sensitive);
  for (const auto& [name, value] : pairs) list.Add(name, value);
  Check(list.Count() == pairs.size(), "parameter count");

  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    Check(list.Get_Name(i + 1) == name, "name by position");
    Check(list.Get_Value(i + 1) == value, "value by position");
    Check(list.Exist(name), "present name not found");
    if (case_sensitive) {
      // seen counts each exact spelling, which agrees with the list's idea of one name only when
      // it compares case-sensitively; a name's second occurrence, for example, must be Get(name,
      // 2).
      const std::size_t n = ++seen[name];
      Check(list.Get(name, n) == value, "n-th value of a name");
    }
    // Only at least one, since the same name can occur in several pairs.
    Check(list.Count(name) >= 1, "count of a present name");
  }
  // 0 and Count + 1 lie just outside the 1-based range: for three pairs, positions 0 and 4 must
  // both throw Constraint_Error.
  for (std::size_t bad : {std::size_t{0}, pairs.size() + 1}) {
    bool refused = false;
    try {
      list.Get_Name(bad);
    } catch (const base::Constraint_Error&) {
      refused = true;
    }
    Check(refused, "position outside the list accepted");
  }

  const std::string query = list.URI_Format();
  if (pairs.empty()) {
    Check(query.empty(), "empty list gives a query");
    return;
  }
  Check(query.front() == '?', "query without its '?'");
  // What follows the '?' must decode to the same pairs in the same order, so URI_Format's escaping
  // undoes whatever Decode_Query produced.
  Check(web::url::Decode_Query(std::string_view(query).substr(1)) == pairs,
        "URI_Format does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Pairs pairs = web::url::Decode_Query(input);
  // Each '&' can split off at most one more pair, so "a=1&b=2" gives at most two; the check is an
  // upper bound only.
  std::size_t bound = 0;
  for (char c : input) bound += c == '&';
  Check(pairs.size() <= bound + 1, "more pairs than '&'-separated parts");
  // Both comparison modes are run on the same pairs.
  Check_List(pairs, true);
  Check_List(pairs, false);
  return 0;
}
