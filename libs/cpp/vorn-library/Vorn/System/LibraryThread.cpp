/*
 * Starts threads that first run prepare, which sets the caller, the name and the alternate signal
 * stack, and only then run their body.
 */
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/UnhandledException.h>

#include <pthread.h>

namespace Vorn::System {

std::thread LibraryThread::start(Vorn::Platform::Caller serves, std::string name, std::function<void()> body)
{
    return std::thread([serves, name = std::move(name), body = std::move(body)] {
        prepare(serves, name);
        body();
    });
}

void LibraryThread::prepare(Vorn::Platform::Caller serves, const std::string& name)
{
    Vorn::Platform::Caller::startThreadAs(serves);
    // The kernel keeps 16 bytes including the terminator, so longer names are cut to 15.
    if (!name.empty()) {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    }
    UnhandledException::installAlternateStack();
}

} // namespace Vorn::System
