/*
 * Counts the CPUs in this process's affinity, with 1 when that cannot be read.
 */
#include "base/processors.h"

#include <sched.h>

#include <algorithm>

namespace base {

int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

}  // namespace base
