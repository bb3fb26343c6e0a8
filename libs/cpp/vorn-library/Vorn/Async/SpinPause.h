#pragma once

#include <mutex>
#include <thread>
#include <Vorn/ThreadSafety.h>

namespace Vorn::Async {

/// One short pause of a wait that spins: tells the processor that this is a spin loop, where it
/// can, so that the loop takes less from the sibling hardware thread and leaves it sooner.
inline void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

/// Locks `mutex`, trying a little before sleeping on it. For mutexes whose critical sections are
/// a few list or map operations, far shorter than sleeping and being woken, which also costs the
/// releasing thread a wake-up (a system call, dear on a virtual machine). Not analysed: a caller
/// that locks an annotated mutex through it declares the acquisition itself.
template <class Mutex> void lockBriefly(Mutex& mutex) VORN_NO_THREAD_SAFETY_ANALYSIS
{
    constexpr int Tries = 100;
    for (int i = 0; i < Tries; ++i) {
        if (mutex.try_lock())
            return;
        spinPause();
    }
    mutex.lock();
}

/// lockBriefly, held by the lock returned.
inline std::unique_lock<std::mutex> uniqueLockBriefly(std::mutex& mutex) VORN_NO_THREAD_SAFETY_ANALYSIS
{
    lockBriefly(mutex);
    return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
}

} // namespace Vorn::Async
