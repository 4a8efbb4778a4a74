// How much longer a test allows for work that takes processor time in a
// build that slows every memory access down.
#ifndef TESTS_SUPPORT_SLOWDOWN_H_
#define TESTS_SUPPORT_SLOWDOWN_H_

namespace test_support {

// ThreadSanitizer makes such work several times slower (building a 32 MiB
// answer takes seconds), so a bound on it is that many times wider there.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 10;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace test_support

#endif  // TESTS_SUPPORT_SLOWDOWN_H_
