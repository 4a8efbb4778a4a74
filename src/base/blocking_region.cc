#include "base/blocking_region.h"

namespace base {
namespace {

// Per thread: a pool installs its hooks on each of its own threads, and
// other threads (the prefetch walk, tests) have none.
thread_local Blocking_Hooks* current_hooks = nullptr;
thread_local int region_depth = 0;

}  // namespace

Scoped_Blocking_Hooks::Scoped_Blocking_Hooks(Blocking_Hooks* hooks)
    : previous_(current_hooks) {
  current_hooks = hooks;
}

Scoped_Blocking_Hooks::~Scoped_Blocking_Hooks() { current_hooks = previous_; }

bool Blocking_Stop_Requested() {
  return current_hooks != nullptr && current_hooks->Stopping();
}

Blocking_Region::Blocking_Region()
    : hooks_(region_depth++ == 0 ? current_hooks : nullptr) {
  if (hooks_ != nullptr) hooks_->Enter_Blocking();
}

Blocking_Region::~Blocking_Region() {
  --region_depth;
  if (hooks_ != nullptr) hooks_->Leave_Blocking();
}

}  // namespace base
