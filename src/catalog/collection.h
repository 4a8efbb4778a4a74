#ifndef CATALOG_COLLECTION_H_
#define CATALOG_COLLECTION_H_

#include <cstddef>
#include <utility>
#include <vector>

#include "base/exception.h"

namespace vek::utils {

// Generic growable list, positions counted from 1. A list of
// handles cannot be copied (handles own their objects); it moves.
// Thread-compatible.
template <typename Element>
class Collection {
 public:
  static Collection Create() { return Collection(); }
  void Append(Element e) { col_.push_back(std::move(e)); }
  // Raises Constraint_Error for a position outside 1 .. Length.
  const Element& Item(std::size_t i) const {
    Check(i);
    return col_[i - 1];
  }
  Element& Item(std::size_t i) {
    Check(i);
    return col_[i - 1];
  }
  std::size_t Length() const { return col_.size(); }
  void Clear() { col_.clear(); }

  // The standard vector underneath, for sorting and iteration.
  std::vector<Element>& Col() { return col_; }
  const std::vector<Element>& Col() const { return col_; }

 private:
  void Check(std::size_t i) const {
    if (i < 1 || i > col_.size()) {
      throw base::Constraint_Error("vek-utils-collection: index check failed");
    }
  }
  std::vector<Element> col_;
};

}  // namespace vek::utils

#endif  // CATALOG_COLLECTION_H_
