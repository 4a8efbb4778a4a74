/*
 * Raises the range, index and access failures of the image types, each under one shared message
 * prefix.
 */
#include "imaging/images.h"

namespace images::detail {

void Raise_Constraint(const char* what) {
  throw base::Constraint_Error(std::string("images-image: ") + what);
}

}  // namespace images::detail
