#pragma once

#include <thread>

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

} // namespace Vorn::Async
