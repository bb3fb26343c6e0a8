#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/UnhandledException.h>

#include <pthread.h>

namespace Vorn::System {

std::thread LibraryThread::start(std::string name, std::function<void()> body)
{
    return std::thread([name = std::move(name), body = std::move(body)] {
        prepare(name);
        body();
    });
}

void LibraryThread::prepare(const std::string& name)
{
    if (!name.empty()) {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    }
    UnhandledException::installAlternateStack();
}

} // namespace Vorn::System
