#include <Vorn/Platform/Caller.h>
#include <VornPlatform/Platform/HostThreads.h>

namespace VornPlatform {

Vorn::Async::Threads::Options hostThreadOptions()
{
    Vorn::Async::Threads::Options options;
    options.prepareThread = prepareHostThread;
    return options;
}

void prepareHostThread()
{
    Vorn::Platform::Caller::startThreadAs(Vorn::Platform::Caller::unknown());
}

} // namespace VornPlatform
