// Clang's thread-safety attributes, as macros that read as the contract they
// state: a member GUARDED_BY a mutex is touched only with it held; a
// function that REQUIRES one is called with it held, one that EXCLUDES it
// takes it itself. A clang build with -Wthread-safety checks every use; other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define TAMSEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAMSEL_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#define CAPABILITY(name) TAMSEL_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY TAMSEL_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(mu) TAMSEL_THREAD_ANNOTATION(guarded_by(mu))
// A pointer member whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(mu) TAMSEL_THREAD_ANNOTATION(pt_guarded_by(mu))
// A function called with the lock(s) held.
#define REQUIRES(...) TAMSEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock(s) itself, so must not be called holding them.
#define EXCLUDES(...) TAMSEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the lock(s) and returns holding them.
#define ACQUIRE(...) TAMSEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that gives back lock(s) it was called holding.
#define RELEASE(...) TAMSEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that returns a reference to the lock named.
#define RETURN_CAPABILITY(mu) TAMSEL_THREAD_ANNOTATION(lock_returned(mu))
// A function that checks, at run time, that the lock is held.
#define ASSERT_CAPABILITY(mu) TAMSEL_THREAD_ANNOTATION(assert_capability(mu))
// A function the analysis cannot follow; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS TAMSEL_THREAD_ANNOTATION(no_thread_safety_analysis)
