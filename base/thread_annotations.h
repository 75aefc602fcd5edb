// Clang's thread-safety attributes, as macros: what a lock guards and which functions expect it
// held, written where the compiler can check them. `scripts/check-style` runs clang-tidy with
// -Wthread-safety, so touching a GUARDED_BY member without its lock, or calling a REQUIRES
// function without the lock it names, is a style failure. Under g++ the macros expand to nothing.
//
// The annotated lock types are in base/mutex.h; the attributes are documented at
// https://clang.llvm.org/docs/ThreadSafetyAnalysis.html.
#pragma once

#if defined(__clang__)
#define RV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), or a scoped holder of one.
#define CAPABILITY(x) RV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY RV_THREAD_ANNOTATION(scoped_lockable)

// abseil's headers (included through gRPC's) define GUARDED_BY, PT_GUARDED_BY, ACQUIRED_BEFORE,
// ACQUIRED_AFTER and NO_THREAD_SAFETY_ANALYSIS to the same attributes. Whichever header comes
// first defines them; abseil's redefinition, in a system header, is silent.
#ifndef GUARDED_BY
// A member that may be read or written only with the lock held.
#define GUARDED_BY(x) RV_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
// A pointer whose pointee may be used only with the lock held.
#define PT_GUARDED_BY(x) RV_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) RV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) RV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

// A function that must be called with the lock held (exclusively, or at least shared).
#define REQUIRES(...) RV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) RV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// A function that takes or lets go of the lock (without arguments: `this`).
#define ACQUIRE(...) RV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) RV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) RV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) RV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function that must be called without the lock held, because it takes it itself.
#define EXCLUDES(...) RV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that returns a reference to the lock it names.
#define RETURN_CAPABILITY(x) RV_THREAD_ANNOTATION(lock_returned(x))

// A function whose body the analysis skips: for the few places where the lock is held in a way
// the analysis cannot follow (say why beside it). Its REQUIRES and the like still bind callers.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS RV_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
