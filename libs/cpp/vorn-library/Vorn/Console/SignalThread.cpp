#include <Vorn/Console/SignalThread.h>
#include <Vorn/System/LibraryThread.h>

#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>
#include <vector>

namespace Vorn::Console {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<int, SignalThread::Handler>> handlers;
    int nextId = 1;
    // Held while handlers run: removing a handler waits for a dispatch under way, so whatever the
    // handler refers to may be destroyed once removeHandler returns.
    std::mutex dispatchMutex;
    std::thread::id dispatchingThread;
};

Registry& registry()
{
    static Registry* instance = new Registry; // lives as long as the signal thread, which never ends
    return *instance;
}

int controlTypeOf(int signal)
{
    switch (signal) {
    case SIGINT:
        return SignalThread::CtrlC;
    case SIGQUIT:
        return SignalThread::CtrlBreak;
    case SIGHUP:
        return SignalThread::Close;
    default:
        return SignalThread::Shutdown;
    }
}

/// The control signals the thread takes over. A hang-up the process was started to ignore (nohup)
/// stays ignored: blocking it would turn it into a pending signal that sigwaitinfo would deliver
/// after all.
sigset_t controlSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        struct sigaction current {};
        if (signal == SIGHUP && ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&set, signal);
    }
    return set;
}

/// Chosen once, before the signals are blocked.
const sigset_t& takenSignals()
{
    static const sigset_t set = controlSignals();
    return set;
}

bool dispatch(int controlType)
{
    std::vector<SignalThread::Handler> handlers;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        for (auto it = registry().handlers.rbegin(); it != registry().handlers.rend(); ++it) {
            handlers.push_back(it->second);
        }
    }
    std::lock_guard<std::mutex> dispatching(registry().dispatchMutex);
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().dispatchingThread = std::this_thread::get_id();
    }
    for (const auto& handler : handlers) {
        if (handler(controlType)) {
            return true;
        }
    }
    return false;
}

void signalLoop()
{
    const sigset_t& set = takenSignals();
    while (true) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&set, &info);
        if (signal < 0) {
            continue;
        }
        if (dispatch(controlTypeOf(signal))) {
            continue;
        }
        // Nobody takes the event: let the signal do what it does by default.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signal, &action, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(signal);
        ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    }
}

} // namespace

void SignalThread::start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        ::pthread_sigmask(SIG_BLOCK, &takenSignals(), nullptr);
        System::LibraryThread::start(Vorn::Platform::Caller::unknown(), "vorn-signals", signalLoop).detach();
    });
}

int SignalThread::addHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    const int id = registry().nextId++;
    registry().handlers.emplace_back(id, std::move(handler));
    return id;
}

void SignalThread::removeHandler(int id)
{
    bool onSignalThread = false;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        auto& handlers = registry().handlers;
        for (auto it = handlers.begin(); it != handlers.end(); ++it) {
            if (it->first == id) {
                handlers.erase(it);
                break;
            }
        }
        onSignalThread = registry().dispatchingThread == std::this_thread::get_id();
    }
    // A handler removing itself (or another) from within a dispatch must not wait for that dispatch.
    if (!onSignalThread) {
        std::lock_guard<std::mutex> waitForDispatch(registry().dispatchMutex);
    }
}

} // namespace Vorn::Console
