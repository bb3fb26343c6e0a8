#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/IStartable2.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/ThreadSafety.h>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class Manager;
}
namespace Vorn::Async::Threads {
class Manager;
}
namespace Vorn::Net::HttpServer {
class Server;
}

namespace VornPlatform::Plugins {
class Manager;
}

namespace VornPlatform::Http {

/// The built-in service "HttpServerManager": opens HTTP(S) servers for plug-ins, one per port,
/// each handing its requests to a plug-in operation, and closes them on request or at its stop.
/// A server's handler is called as the caller that started the server (Vorn::Platform::KeptCall),
/// whoever sends the request. Calls may come from any thread; the server table has its own lock, never held while a
/// server stops.
class HttpService : public Vorn::Platform::Service, public Vorn::Platform::IStartable2 {
public:
    static constexpr const char* serviceReference = "HttpServerManager";
    /// How long a stop waits for its servers before it reports those still running and goes on.
    static constexpr std::chrono::seconds stopLimit{20};
    /// How long the service's end waits for the calls of hand-offs still running.
    static constexpr std::chrono::seconds threadsStopLimit{1};
    /// The queue the host gives the servers' accept loops: theirs alone, so however many servers
    /// plug-ins open, none holds a worker the host runs its own work on.
    static constexpr const char* acceptQueueName = "platform/httpServers";
    /// The most servers open at once, each holding a worker of the accept queue (and a thread) for
    /// its accept loop: one more start is refused with "Too many HTTP servers are open" (an API
    /// client holds at most a quarter of them, the clients together half: Vorn::Platform::Budget).
    static constexpr int maxServers = 256;
    /// How long a connection waits for a worker before one that waits on its client is closed for it.
    static constexpr std::chrono::milliseconds closeIdleAfterWaiting{500};
    /// The longest server name, in bytes: it names the server's tasks, its connection queue and its
    /// log records, each a copy; a longer one is the caller's mistake.
    static constexpr std::size_t maxNameLength = 1024;
    /// The longest handler service or operation name, file path, password or cipher list a server
    /// keeps, in bytes.
    static constexpr std::size_t maxHandlerNameBytes = 1024;
    static constexpr std::size_t maxPathBytes = 4096;
    static constexpr std::size_t maxPasswordBytes = 1024;
    static constexpr std::size_t maxCipherListBytes = 4096;
    /// The longest certificate authority location: a folder or file path, or one PEM certificate
    /// (a chain of a dozen fits).
    static constexpr std::size_t maxCertAuthLocationBytes = 64 * 1024;

    HttpService(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::Manager> tasks,
                std::shared_ptr<Plugins::Manager> plugins, std::string acceptQueue,
                std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~HttpService() override;

    void startService() override {}
    void stopService() override;
    Vorn::Platform::StartableServiceConfig getServiceConfig() override;

    /// The workers of a new connection queue when "maxConnections" is not given.
    static constexpr int defaultConnectionWorkers = 50;
    /// The most workers a connection queue gets.
    static constexpr int maxConnectionWorkers = 250;
    /// Workers of a new connection queue: the "maxConnections" asked for, clamped to 1 to 250.
    static int connectionWorkers(int32_t requested);
    /// {"port": the port listened on}.
    std::string startServer(const Vorn::Platform::Params& params);
    void stopServer(int32_t port);

private:
    /// The place of a server about to start, held while it starts, runs and stops, or the refusal;
    /// makes the accept queue, a worker for each server, unless it exists.
    Vorn::Platform::Budget::Share reserveServer();
    void stopAndWait(const std::shared_ptr<Vorn::Net::HttpServer::Server>& server, int32_t port,
                     std::chrono::steady_clock::time_point deadline);
    /// The connection queue of a server about to start: made unless a server of the same name holds
    /// it, and counted as held until releaseQueue.
    void holdQueue(const std::string& queue, int workers);
    /// A server (or a start that failed) lets go of its connection queue: the last one removes it.
    void releaseQueue(const std::string& queue);
    /// Lets go of the stopping servers that have stopped, and of their queues.
    void sweepStopped();

    /// A server, the connection queue it holds, and its place among maxServers: given back once
    /// its accept loop has ended.
    struct Held {
        std::shared_ptr<Vorn::Net::HttpServer::Server> server;
        std::string queue;
        Vorn::Platform::Budget::Share share;
    };

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::Manager> m_tasks;
    std::weak_ptr<Plugins::Manager> m_plugins;
    std::string m_acceptQueue;
    std::shared_ptr<Vorn::TimeSource> m_time; // bounds the stops
    // Runs the calls of the hand-offs: a thread per call in progress, idle ones kept a while.
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    Vorn::Mutex m_serversMutex;
    std::unordered_map<int32_t, Held> m_servers VORN_GUARDED_BY(m_serversMutex);
    /// Servers whose accept loop may hold a worker: starting, open or stopping.
    const std::shared_ptr<Vorn::Platform::Budget> m_budget = Vorn::Platform::Budget::create(
        {"HTTP servers are open", "stopServer frees one", "servers", static_cast<std::size_t>(maxServers), 0});
    /// Servers taken out of the table whose accept loops may not have ended yet.
    std::vector<Held> m_stopping VORN_GUARDED_BY(m_serversMutex);
    /// Guards the making and removal of the connection queues.
    Vorn::Mutex m_queuesMutex; // never held with m_serversMutex
    /// How many servers (starting, open or stopping) hold each connection queue made here.
    std::unordered_map<std::string, int> m_queueHolders VORN_GUARDED_BY(m_queuesMutex);
};

} // namespace VornPlatform::Http
