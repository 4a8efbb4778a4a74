/*
 * Turns a selection list into the page tag that lists its names.
 */
#include "server/selection_tags.h"

namespace vek::server::selectionhandler {

templates::Tag Get_Selections(const selection::SelectionList& selection_list) {
  // TheVector is passed whole, so the tag keeps the list's order.
  return templates::Tag(selection_list.TheVector, ", ");
}

}  // namespace vek::server::selectionhandler
