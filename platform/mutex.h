// The stand-ins' own lock: a std::mutex that clang's thread-safety analysis
// (-Wthread-safety, on in the clang builds) can follow, and the scoped lock
// that holds it. Not a Windows interface: driver code never sees it.
//
//   platform::Mutex mu;
//   int count LC_GUARDED_BY(mu);
//   void Bump() LC_REQUIRES(mu);
//   { platform::MutexLock lock(mu); ++count; }
//
// A MutexLock may drop the mutex around a call (Unlock, then Lock); a wait on
// a condition variable takes lock.Native(). A function that drops a lock its
// caller holds releases the Mutex itself (mu.unlock(), mu.lock()), so the
// analysis sees it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define LC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LC_THREAD_ANNOTATION(x)
#endif

#define LC_CAPABILITY(name) LC_THREAD_ANNOTATION(capability(name))
#define LC_SCOPED_CAPABILITY LC_THREAD_ANNOTATION(scoped_lockable)
#define LC_GUARDED_BY(mutex) LC_THREAD_ANNOTATION(guarded_by(mutex))
#define LC_PT_GUARDED_BY(mutex) LC_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define LC_REQUIRES(...) LC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LC_EXCLUDES(...) LC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LC_ACQUIRE(...) LC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LC_RELEASE(...) LC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LC_ASSERT_CAPABILITY(mutex) LC_THREAD_ANNOTATION(assert_capability(mutex))
#define LC_RETURN_CAPABILITY(mutex) LC_THREAD_ANNOTATION(lock_returned(mutex))
#define LC_NO_THREAD_SAFETY_ANALYSIS LC_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

class LC_CAPABILITY("mutex") Mutex {
public:
    void lock() LC_ACQUIRE() { mutex_.lock(); }
    void unlock() LC_RELEASE() { mutex_.unlock(); }
    // Tells the analysis the caller holds the mutex where it cannot see the
    // lock (a condition variable's predicate, run with the mutex held).
    void AssertHeld() const LC_ASSERT_CAPABILITY(this) {}
    std::mutex& Native() { return mutex_; }

private:
    std::mutex mutex_;
};

class LC_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) LC_ACQUIRE(mutex) : lock_(mutex.Native()) {}
    ~MutexLock() LC_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() LC_RELEASE() { lock_.unlock(); }
    void Lock() LC_ACQUIRE() { lock_.lock(); }
    // For condition variables, which release and retake the mutex inside the
    // wait.
    std::unique_lock<std::mutex>& Native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace platform
