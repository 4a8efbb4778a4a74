#include "server/selection_tags.h"

namespace vek::server::selectionhandler {

templates::Tag Get_Selections(const selection::SelectionList& Selection) {
  return templates::Tag(Selection.TheVector, ", ");
}

}  // namespace vek::server::selectionhandler
