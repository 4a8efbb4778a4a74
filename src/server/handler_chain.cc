/*
 * Builds the server's list of request handlers once, in fixed order, from selection through text
 * and directory to catalogue.
 */
#include "server/handlers.h"
#include "server/request_handler.h"
#include "server/selection_handler.h"

namespace vek::server {

const Handler_List& Handlers() {
  // A function-local static is initialised once, thread-safely, on the first call, and every later
  // call returns that same list.
  static const Handler_List handlers = {
      &selectionhandler::Selection_Handler,
      &Text_Handler,
      &Directory_Handler,
      &Catalog_Handler,
  };
  return handlers;
}

}  // namespace vek::server
