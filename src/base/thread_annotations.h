// Lock annotations for Clang's thread-safety analysis (-Wthread-safety): which lock guards a
// member, which lock a function must be called with, which functions take and release one. With
// them the compiler checks a locking rule that would otherwise be a comment: every access to a
// guarded member, and every call of a function that needs the lock, is made with the lock held.
// Other compilers see nothing of them.
//
//   class Counter {
//    public:
//     void add() QOR_EXCLUDES(mu_) { std::lock_guard l(mu_); ++n_; }
//    private:
//     void add_locked() QOR_REQUIRES(mu_) { ++n_; }
//     AnnotatedMutex mu_;                 // base/annotated_mutex.h
//     int n_ QOR_GUARDED_BY(mu_) = 0;
//   };
//
// A lock type is marked QOR_CAPABILITY("mutex"), with QOR_ACQUIRE on its lock, QOR_RELEASE on its
// unlock and QOR_TRY_ACQUIRE(true) on its try_lock; a scoped holder of it QOR_SCOPED_CAPABILITY.
// libstdc++'s std::lock_guard is not marked, so a lock type that is to be held through it
// specialises std::lock_guard for itself (see net/quic_core.h).
#pragma once

#if defined(__clang__)
#define QOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QOR_THREAD_ANNOTATION(x)
#endif

#define QOR_CAPABILITY(x) QOR_THREAD_ANNOTATION(capability(x))
#define QOR_SCOPED_CAPABILITY QOR_THREAD_ANNOTATION(scoped_lockable)
#define QOR_GUARDED_BY(x) QOR_THREAD_ANNOTATION(guarded_by(x))
#define QOR_PT_GUARDED_BY(x) QOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define QOR_REQUIRES(...) QOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QOR_EXCLUDES(...) QOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QOR_ACQUIRE(...) QOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QOR_RELEASE(...) QOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QOR_TRY_ACQUIRE(...) QOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QOR_ASSERT_CAPABILITY(x) QOR_THREAD_ANNOTATION(assert_capability(x))
#define QOR_RETURN_CAPABILITY(x) QOR_THREAD_ANNOTATION(lock_returned(x))
// Lock order, declared on the mutex: `AnnotatedMutex b_ QOR_ACQUIRED_AFTER(a_);` says that a
// thread holding b_ never takes a_. Checked under -Wthread-safety-beta.
#define QOR_ACQUIRED_AFTER(...) QOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QOR_ACQUIRED_BEFORE(...) QOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// For a function whose locking the analysis cannot follow; say why where it is used.
#define QOR_NO_THREAD_SAFETY_ANALYSIS QOR_THREAD_ANNOTATION(no_thread_safety_analysis)
