#pragma once
// Mutexes that clang's thread-safety analysis understands (-Wthread-safety), so that members
// documented as guarded by a lock are checked at compile time.
//
// Annotate a guarded member with MEROVANE_GUARDED_BY(mu_), a function that must be called
// with a lock held with MEROVANE_REQUIRES(mu_), one that takes the lock itself with
// MEROVANE_EXCLUDES(mu_). Under other compilers the annotations are empty.
//
// Thread-safety: Mutex and SharedMutex are what they say; the lock guards belong to the
// thread that made them.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define MEROVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MEROVANE_THREAD_ANNOTATION(x)
#endif

#define MEROVANE_CAPABILITY(name) MEROVANE_THREAD_ANNOTATION(capability(name))
#define MEROVANE_SCOPED_CAPABILITY MEROVANE_THREAD_ANNOTATION(scoped_lockable)
#define MEROVANE_GUARDED_BY(x) MEROVANE_THREAD_ANNOTATION(guarded_by(x))
#define MEROVANE_PT_GUARDED_BY(x) MEROVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define MEROVANE_ACQUIRED_AFTER(...) MEROVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define MEROVANE_ACQUIRED_BEFORE(...) MEROVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define MEROVANE_REQUIRES(...) MEROVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MEROVANE_REQUIRES_SHARED(...) MEROVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define MEROVANE_ACQUIRE(...) MEROVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MEROVANE_ACQUIRE_SHARED(...) MEROVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define MEROVANE_RELEASE(...) MEROVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MEROVANE_RELEASE_SHARED(...) MEROVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define MEROVANE_RELEASE_GENERIC(...) MEROVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define MEROVANE_TRY_ACQUIRE(...) MEROVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define MEROVANE_EXCLUDES(...) MEROVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define MEROVANE_RETURN_CAPABILITY(x) MEROVANE_THREAD_ANNOTATION(lock_returned(x))
#define MEROVANE_NO_THREAD_SAFETY_ANALYSIS MEROVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace merovane {

// std::mutex with annotations.
class MEROVANE_CAPABILITY("mutex") Mutex {
 public:
  void lock() MEROVANE_ACQUIRE() { mu_.lock(); }
  void unlock() MEROVANE_RELEASE() { mu_.unlock(); }
  bool try_lock() MEROVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::shared_mutex with annotations.
class MEROVANE_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() MEROVANE_ACQUIRE() { mu_.lock(); }
  void unlock() MEROVANE_RELEASE() { mu_.unlock(); }
  void lock_shared() MEROVANE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() MEROVANE_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope; may be released early and taken
// again, as a condition-variable wait does.
template <class M>
class MEROVANE_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mu) MEROVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockGuard() MEROVANE_RELEASE() {
    if (held_) mu_.unlock();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  void lock() MEROVANE_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() MEROVANE_RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  M& mu_;
  bool held_ = true;
};
using MutexLock = LockGuard<Mutex>;

// Holds a SharedMutex in shared mode for its scope.
class MEROVANE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) MEROVANE_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() MEROVANE_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for Mutex: wait with the MutexLock that holds it.
class CondVar {
 public:
  void Wait(MutexLock& lock) { cv_.wait(lock); }
  template <class Pred>
  void Wait(MutexLock& lock, Pred pred) {
    cv_.wait(lock, pred);
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lock, d);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace merovane
