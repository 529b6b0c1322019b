// A mutex, its scoped lock and a condition variable that clang's thread
// safety analysis (-Wthread-safety) can check.
//
// libstdc++'s std::mutex carries no annotations, so the analysis cannot see
// it taken; these wrap it and say what they do:
//
//   kestrun::Mutex       lock(), unlock(); a capability named "mutex"
//   kestrun::MutexLock   holds a Mutex from its construction to the end of
//                        its scope: MutexLock lock(&mutex_);
//   kestrun::CondVar     wait(&mutex), waitUntil(&mutex, deadline),
//                        signalAll(); a wait is called with the Mutex held,
//                        gives it up while it waits and returns with it held
//                        again; every wait on one CondVar names the same Mutex
//
// and the annotations, which expand to clang's attributes under clang and to
// nothing elsewhere:
//
//   GUARDED_BY(m)         on a member: read or written only with m held
//   PT_GUARDED_BY(m)      on a pointer member: what it points to, likewise
//                         (a raw pointer or one with operator->, such as
//                         unique_ptr<T>; clang takes no unique_ptr<T[]>)
//   REQUIRES(m)           on a function: called only with m held
//   EXCLUDES(m)           on a function: never called with m held (it takes m)
//   ACQUIRE(m), RELEASE(m)  on a function that takes or gives back m
//   CAPABILITY(name), SCOPED_CAPABILITY  on a lock class
//   NO_THREAD_SAFETY_ANALYSIS  on a function the analysis must not check;
//                         say in a comment why it is safe
//
// Usage:
//
//   class Counter {
//     public:
//       void add() EXCLUDES(mutex_) {
//           kestrun::MutexLock lock(&mutex_);
//           ++count_;
//       }
//     private:
//       kestrun::Mutex mutex_;
//       int count_ GUARDED_BY(mutex_) = 0;
//   };
//
// The analysis runs only where it is asked for (-Wthread-safety, which the
// clang builds turn on); the header needs nothing but the standard library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KESTRUN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRUN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRUN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTRUN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRUN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRUN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTRUN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRUN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KESTRUN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRUN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTRUN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestrun {

class CondVar;

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class CondVar;
    std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->lock(); }
    ~MutexLock() RELEASE() { mutex_->unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex* const mutex_;
};

// A wait may end without a signal: callers wait in a loop on their condition.
class CondVar {
  public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void wait(Mutex* mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
        changed_.wait(lock);
        lock.release();  // held again, and still the caller's
    }
    // False once the deadline has passed.
    bool waitUntil(Mutex* mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
        const bool woken = changed_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return woken;
    }
    // With or without the Mutex held.
    void signalAll() { changed_.notify_all(); }

  private:
    std::condition_variable changed_;
};

}  // namespace kestrun
