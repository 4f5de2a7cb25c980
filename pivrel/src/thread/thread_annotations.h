#ifndef PIVREL_THREAD_THREAD_ANNOTATIONS_H
#define PIVREL_THREAD_THREAD_ANNOTATIONS_H

// Lock notes that Clang checks with -Wthread-safety: which mutex guards a
// field, which lock a function expects held or takes. Other compilers see
// nothing. Only locks whose type is a capability (Pivrel::Mutex) are checked.

#if defined(__clang__)
#define PIVREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PIVREL_THREAD_ANNOTATION(x)
#endif

// On a lock type.
#define CAPABILITY(name) PIVREL_THREAD_ANNOTATION(capability(name))
// On a guard type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY PIVREL_THREAD_ANNOTATION(scoped_lockable)
// On a field: read and written only with the lock held.
#define GUARDED_BY(lock) PIVREL_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer field: what it points at is guarded by the lock.
#define PT_GUARDED_BY(lock) PIVREL_THREAD_ANNOTATION(pt_guarded_by(lock))
// On a function: the caller holds these locks.
#define REQUIRES(...) PIVREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold these locks (the function takes them).
#define EXCLUDES(...) PIVREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PIVREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PIVREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PIVREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function that returns a reference to the lock.
#define RETURN_CAPABILITY(lock) PIVREL_THREAD_ANNOTATION(lock_returned(lock))
// On a function whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS PIVREL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
