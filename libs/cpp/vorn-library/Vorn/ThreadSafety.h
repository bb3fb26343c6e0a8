#pragma once

// Clang's thread-safety annotations: a member used under a lock says so (VORN_GUARDED_BY), a
// function that needs the lock held says that (VORN_REQUIRES), and `make lint` (clang's
// -Wthread-safety) checks what a comment could only promise. Other compilers see nothing.
// The names carry the library's prefix: an installed header must not define a plug-in's GUARDED_BY.

#include <mutex>

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define VORN_CAPABILITY(name) VORN_THREAD_ANNOTATION(capability(name))
#define VORN_SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
#define VORN_GUARDED_BY(mutex) VORN_THREAD_ANNOTATION(guarded_by(mutex))
#define VORN_PT_GUARDED_BY(mutex) VORN_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define VORN_REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORN_EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORN_ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORN_RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VORN_TRY_ACQUIRE(...) VORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VORN_NO_THREAD_SAFETY_ANALYSIS VORN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Vorn {

/// A std::mutex the analysis knows as a lock. It is one still: a std::unique_lock<std::mutex>, and
/// so a condition variable, takes it as it is.
class VORN_CAPABILITY("mutex") Mutex : public std::mutex {
public:
    void lock() VORN_ACQUIRE() { std::mutex::lock(); }
    void unlock() VORN_RELEASE() { std::mutex::unlock(); }
    bool try_lock() VORN_TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
};

/// Holds a Mutex from its construction to its end or unlock(), as std::unique_lock does, and tells
/// the analysis so. `native()` is the std::unique_lock a condition variable waits with.
class VORN_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VORN_ACQUIRE(mutex) : m_lock(mutex) {}
    /// Takes over a Mutex the caller locked.
    MutexLock(Mutex& mutex, std::adopt_lock_t) VORN_REQUIRES(mutex) : m_lock(mutex, std::adopt_lock) {}
    ~MutexLock() VORN_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() VORN_ACQUIRE() { m_lock.lock(); }
    void unlock() VORN_RELEASE() { m_lock.unlock(); }
    std::unique_lock<std::mutex>& native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

} // namespace Vorn
