// Lock annotations that Clang's thread-safety analysis (-Wthread-safety)
// checks at compile time: which lock guards a field, which functions take,
// let go of or need a lock. Other compilers see nothing: every macro expands
// to nothing where the attributes are missing, so the annotations cost no
// portability.
//
// A lock class is marked BRISK_CAPABILITY("name"); its own lock and unlock
// members BRISK_ACQUIRE() and BRISK_RELEASE() (no argument: the object
// itself). A guard that holds a lock for its scope is BRISK_SCOPED_CAPABILITY,
// with its constructor BRISK_ACQUIRE(lock) and its destructor BRISK_RELEASE().
// A field is BRISK_GUARDED_BY(lock) when reading or writing it needs the lock;
// BRISK_PT_GUARDED_BY(lock) when what the pointer points to does. A function
// that needs the caller to hold a lock is BRISK_REQUIRES(lock) (the project
// names such functions ...Locked); one that takes the lock itself, and so must
// not be called with it held, BRISK_EXCLUDES(lock).
//
// The analysis knows nothing of re-entrant locks and cannot state "written
// under the lock, read without it": a function that relies on either says why
// beside BRISK_NO_THREAD_SAFETY_ANALYSIS, which turns the analysis off for
// that function's body alone.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability) && __has_attribute(requires_capability)
#define BRISK_THREAD_ANNOTATION(...) __attribute__((__VA_ARGS__))
#endif
#endif
#if !defined(BRISK_THREAD_ANNOTATION)
#define BRISK_THREAD_ANNOTATION(...)
#endif

#define BRISK_CAPABILITY(name) BRISK_THREAD_ANNOTATION(capability(name))
#define BRISK_SCOPED_CAPABILITY BRISK_THREAD_ANNOTATION(scoped_lockable)
#define BRISK_GUARDED_BY(lock) BRISK_THREAD_ANNOTATION(guarded_by(lock))
#define BRISK_PT_GUARDED_BY(lock) BRISK_THREAD_ANNOTATION(pt_guarded_by(lock))
#define BRISK_REQUIRES(...) BRISK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BRISK_ACQUIRE(...) BRISK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BRISK_RELEASE(...) BRISK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BRISK_EXCLUDES(...) BRISK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define BRISK_NO_THREAD_SAFETY_ANALYSIS BRISK_THREAD_ANNOTATION(no_thread_safety_analysis)
