#ifndef BASE_PROCESSORS_H_
#define BASE_PROCESSORS_H_

namespace base {

// The processors this process may run on (its CPU affinity, so a program
// pinned to two cores counts two), at least 1. Thread-safe.
int Processors();

}  // namespace base

#endif  // BASE_PROCESSORS_H_
