#ifndef BASE_THREAD_ANNOTATIONS_H_
#define BASE_THREAD_ANNOTATIONS_H_

// Clang's thread-safety attributes: state says which mutex guards it and
// functions say which mutexes they need, take or must not hold, and a clang
// build with -Wthread-safety checks every access. Other compilers see
// nothing. The mutex named must be a capability, such as base::Mutex
// (base/mutex.h); std::mutex of libstdc++ is not one.

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE(x)
#endif

// On a class: its objects are capabilities (locks).
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(capability(x))
// On a class: an object that holds a capability for its lifetime.
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)

// On data: read and written only while holding x.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))
// On a pointer: what it points to is read and written only while holding x.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(pt_guarded_by(x))

// On a mutex: the lock order.
#define ACQUIRED_BEFORE(...) \
  THREAD_ANNOTATION_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) \
  THREAD_ANNOTATION_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On functions: the caller holds these (exclusively, or at least shared).
#define REQUIRES(...) \
  THREAD_ANNOTATION_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  THREAD_ANNOTATION_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))

// On functions: they take or give up these (this object when empty).
#define ACQUIRE(...) \
  THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  THREAD_ANNOTATION_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) \
  THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  THREAD_ANNOTATION_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// Takes the capability when it returns the first argument.
#define TRY_ACQUIRE(...) \
  THREAD_ANNOTATION_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

// On functions: the caller must not hold these (they take them themselves).
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On functions: the caller holds x from here on; checked at run time, if at
// all, by the function itself.
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(assert_capability(x))

// On functions: they return a reference to the capability x.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(lock_returned(x))

// On functions: not analysed. Say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS \
  THREAD_ANNOTATION_ATTRIBUTE(no_thread_safety_analysis)

#endif  // BASE_THREAD_ANNOTATIONS_H_
