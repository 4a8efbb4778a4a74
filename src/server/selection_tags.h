#ifndef SERVER_SELECTION_TAGS_H_
#define SERVER_SELECTION_TAGS_H_

#include "server/selection.h"
#include "templates/templates.h"

// The selection names as the pages show them: the directory page, the
// picture page and the selection list page all list the session's
// selections through this one vector tag.
namespace vek::server::selectionhandler {

// A vector tag (separator ", ") holding the names of selection_list in list
// order. Raises nothing. Thread-safe (no state).
templates::Tag Get_Selections(const selection::SelectionList& selection_list);

}  // namespace vek::server::selectionhandler

#endif  // SERVER_SELECTION_TAGS_H_
