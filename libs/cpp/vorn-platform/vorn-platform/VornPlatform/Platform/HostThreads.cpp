/*
 * Pool options whose threads serve an unknown caller unless a CallerScope of their work names one.
 */
#include <Vorn/Platform/Caller.h>
#include <VornPlatform/Platform/HostThreads.h>

namespace VornPlatform {

Vorn::Async::Threads::Options hostThreadOptions()
{
    Vorn::Async::Threads::Options options;
    options.serves = Vorn::Platform::Caller::unknown();
    return options;
}

} // namespace VornPlatform
