// Clang's thread-safety attributes, so that which lock guards which member
// and the order of locks are written in the declarations and checked by the
// build with -Wthread-safety. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define NIMBREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMBREL_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (`name` appears in the diagnostics).
#define CAPABILITY(name) NIMBREL_THREAD_ANNOTATION(capability(name))
// On a class: an object that holds a lock from its construction to its end.
#define SCOPED_CAPABILITY NIMBREL_THREAD_ANNOTATION(scoped_lockable)

// On a data member: read and written only while the lock is held.
#define GUARDED_BY(mu) NIMBREL_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer member: the object it points to is guarded by the lock.
#define PT_GUARDED_BY(mu) NIMBREL_THREAD_ANNOTATION(pt_guarded_by(mu))

// On a lock member: the order in which a thread may take locks. Checked with
// -Wthread-safety-beta.
#define ACQUIRED_AFTER(...) NIMBREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) NIMBREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On a function: the caller must hold (REQUIRES) or must not hold (EXCLUDES)
// the locks.
#define REQUIRES(...) NIMBREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NIMBREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes (ACQUIRE) or lets go of (RELEASE) the locks, or of
// the object's own when none is named.
#define ACQUIRE(...) NIMBREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NIMBREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NIMBREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: returns normally only when the lock is held; tells the
// analysis what it cannot see.
#define ASSERT_CAPABILITY(mu) NIMBREL_THREAD_ANNOTATION(assert_capability(mu))

// On a function whose locking the analysis cannot follow; say why at the use.
#define NO_THREAD_SAFETY_ANALYSIS NIMBREL_THREAD_ANNOTATION(no_thread_safety_analysis)
