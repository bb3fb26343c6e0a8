#pragma once

// What the plain server programs that the run.sh scripts load with wrk share: their arguments,
// the task engine they serve on, and the wait for the signal that stops them.

#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Tasks/Manager.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>

namespace BenchSupport {

struct ServeArguments {
    int port = 0;
    int workers = 64; ///< connection workers
};

/// "<program> --serve <port> [connection workers]"; none without --serve: the program then only
/// says how it is run, so that a run of every benchmark program does not block on it.
inline std::optional<ServeArguments> serveArguments(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], "--serve") != 0)
        return std::nullopt;
    return ServeArguments{std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 64};
}

/// SIGINT and SIGTERM blocked, to be taken by wait(), and SIGPIPE ignored. Made before any thread
/// starts, so that every thread inherits the mask.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
    }
    void wait() const
    {
        int signal = 0;
        sigwait(&m_signals, &signal);
    }

private:
    sigset_t m_signals;
};

/// A task engine on a thread pool of its own, logging nowhere.
struct Engine {
    std::shared_ptr<Vorn::Log::LogNull> log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> tasks = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);

    void stop()
    {
        tasks->stop();
        pool->stop();
    }
};

} // namespace BenchSupport
