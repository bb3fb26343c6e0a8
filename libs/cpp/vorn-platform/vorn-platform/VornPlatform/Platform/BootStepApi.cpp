#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/LevelFilter.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/ServiceDiscovery/IServiceRegistry.h>
#include <Vorn/ServiceDiscovery/Service.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/Connection.h>
#include <VornPlatform/Api/HttpServer.h>
#include <VornPlatform/Api/ReplyBudget.h>
#include <VornPlatform/Api/RpcServer.h>
#include <VornPlatform/Api/WorkerWaits.h>
#include <VornPlatform/Platform/BootStepApi.h>
#include <VornPlatform/Platform/ConfigKeys.h>
#include <VornPlatform/Platform/StopLimit.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>
#include <VornPlatform/Tasks/TasksService.h>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace VornPlatform {

namespace {

constexpr int32_t kPlatformLogSubsystem = 1001;
constexpr const char* kAcceptQueue = "platform/services";
constexpr std::chrono::milliseconds kStopPollPeriod{20};
constexpr int kPortAttempts = 10;

/// The least [server] "timeout" other than 0 (none): shorter, a client that pauses between its
/// calls for less than a second is cut ("timeout=30" reads as 30 ms).
constexpr std::chrono::milliseconds leastTimeout = std::chrono::seconds(1);
constexpr const char* leastTimeoutTaken = "0 (none) or 1s or more";

/// Options both servers share; loopback peers are always checked for their user.
Api::Options baseOptions(const char* name, int port, bool localhostOnly, const char* connectionQueue)
{
    Api::Options options;
    options.name = name;
    options.port = port;
    options.localhostOnly = localhostOnly;
    options.localUserOnly = true;
    options.logSubsystem = kPlatformLogSubsystem;
    options.acceptQueue = kAcceptQueue;
    options.connectionQueue = connectionQueue;
    options.closeIdleAfterWaiting = BootStepApi::closeIdleAfterWaiting;
    return options;
}

/// Runs `start` on `port`; while it throws and `next` (given the failed port and the attempt
/// number, from 1) names another port, on that one. The last failure reaches the caller.
template <class Start, class Next> int startOnFreePort(int port, const Start& start, const Next& next)
{
    for (int attempt = 1;; ++attempt) {
        try {
            start(port);
            return port;
        } catch (const std::exception&) {
            const std::optional<int> another = next(port, attempt);
            if (!another) {
                throw;
            }
            port = *another;
        }
    }
}

} // namespace

BootStepApi::BootStepApi(Vorn::ServiceLocator& locator, std::chrono::milliseconds stopTimeout,
                         std::shared_ptr<Vorn::TimeSource> time)
    : BootStep("API"), m_locator(locator), m_stopLimit("server", "stopLimit", stopTimeout),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()),
      m_budget(std::make_shared<Api::LineBudget>(Api::RpcServer::defaultLineBudget, m_time)),
      // On the clock the servers' connections stamp their progress with: the system's.
      m_replyBudget(std::make_shared<Api::ReplyBudget>(Api::RpcServer::defaultReplyBudget))
{
    // Every call on the bus counts its reply in it, by whichever route it came.
    Api::ReplyBudget::setForBus(m_replyBudget);
}

BootStepApi::~BootStepApi()
{
    try {
        stop();
    } catch (...) {
    }
    if (Api::ReplyBudget::forBus() == m_replyBudget) {
        Api::ReplyBudget::setForBus(nullptr);
    }
}

void BootStepApi::start()
{
    // Read before anything starts: a limit the reader refuses stops the boot here, not the stop.
    m_stopLimit.read(m_locator);
    try {
        const auto manager = m_locator.get<Plugins::Manager>();
        m_log = m_locator.get<Vorn::Log::ILog>();
        const auto config = m_locator.get<Vorn::Config::Config>();
        const auto tasks = m_locator.get<Vorn::Tasks::Manager>();
        const std::shared_ptr<Vorn::Config::Node> server = config->node("server");

        addConnectionQueues(*tasks, *server);
        const auto registry = m_locator.get<Vorn::ServiceDiscovery::IServiceRegistry>();
        applyDebugSwitch(*server);
        if (server->value<bool>("enabled", true)) {
            startRpcServer(*server, *registry, tasks, manager);
        }
        if (server->value<bool>("httpEnabled", false)) {
            startHttpServer(*server, *registry, tasks, manager);
        }
    } catch (...) {
        stop();
        throw;
    }
}

void BootStepApi::addConnectionQueues(Vorn::Tasks::Manager& tasks, Vorn::Config::Node& server)
{
    // Workers of its own for each server: idle RPC clients cannot take the debug API's.
    // A number the engine checks the range of; text that is no number stops the boot here.
    const auto written = Vorn::Config::checkedSetting(server, "maxConnections", Vorn::Config::ValueType::Limit);
    const int workers = written ? written->value<int>() : 50;
    m_apiWorkers = static_cast<std::size_t>(std::max(workers, 1));
    try {
        tasks.addQueue(connectionQueue, workers);
    } catch (const std::exception& e) {
        // The engine names its queue; the reader of the message needs the setting.
        throw Vorn::GenericException(std::string(e.what()) + " | " + namedSetting(server, "maxConnections"));
    }
    m_queueAdded = true;
    tasks.addQueue(httpConnectionQueue, workers);
    m_httpQueueAdded = true;
}

void BootStepApi::applyDebugSwitch(Vorn::Config::Node& server)
{
    // The debug switch turns the debug API on unless the file says otherwise; it never opens the
    // servers to other hosts, which only an explicit setting does.
    const char* debug = std::getenv("pendra_debug");
    if (debug != nullptr && std::strcmp(debug, "1") == 0 && !server.find("httpEnabled")) {
        server.setValue("httpEnabled", true);
    }
}

void BootStepApi::startRpcServer(Vorn::Config::Node& server, Vorn::ServiceDiscovery::IServiceRegistry& registry,
                                 const std::shared_ptr<Vorn::Tasks::Manager>& tasks,
                                 const std::shared_ptr<Plugins::Manager>& manager)
{
    Vorn::ServiceDiscovery::Service record;
    record.name = "VORN Platform RPC API";
    record.description = "Custom protocol for accessing the VORN Platform API. Used by the PHP plugin.";
    record.reference = rpcReference;
    record.port = server.value<int>("port", 0);
    // Who may connect: a value that is no switch stops the boot, never opens the API to all.
    const bool localhostOnly = Vorn::Config::guardSwitch(server, "rpcLocalhostOnly", true);
    // Shorter, an honest client pausing between calls would be cut; 0 is none.
    const auto timeout = Vorn::Config::durationZeroOrAtLeast(server, "timeout", std::chrono::milliseconds(0),
                                                             leastTimeout, leastTimeoutTaken);
    auto filtered = std::make_shared<Vorn::Log::LevelFilter>(m_log, Vorn::Log::Level::Debug);
    // The host's own PHP workers call back for whom they serve, not as API clients of their own: a
    // PHP service's own work keeps the host's part of every budget whatever the clients hold, and
    // a client's call a PHP service passes on counts as that client's.
    std::function<std::optional<Vorn::Platform::Caller>(pid_t)> hostWorkers;
    // Asked by a connection at its requests until it knows who holds its client's socket: only while
    // a worker serves a request may one call for anyone, so while none does (no PHP configured, none
    // started yet, all idle) nobody is asked and the connection calls as the client it would be
    // anyway.
    std::function<std::vector<pid_t>()> hostWorkerProcesses;
    // A worker's call-back may be what frees the PHP worker an outside client's connection waits
    // for: served on workers of their own, beyond maxConnections, it never waits behind those
    // clients. At most one connection for each PHP worker the pool may run.
    std::size_t hostWorkerConnections = 0;
    if (m_locator.has<Plugins::PhpDaemon::ProcessManager>()) {
        std::weak_ptr<Plugins::PhpDaemon::ProcessManager> pool = m_locator.get<Plugins::PhpDaemon::ProcessManager>();
        hostWorkerConnections = m_locator.get<Plugins::PhpDaemon::ProcessManager>()->maxWorkers();
        hostWorkers = [pool](pid_t pid) -> std::optional<Vorn::Platform::Caller> {
            const auto running = pool.lock();
            return callerOfServed(running ? running->servedBy(pid) : std::nullopt);
        };
        hostWorkerProcesses = [pool] {
            const auto running = pool.lock();
            return running && running->serving() ? running->workerProcesses() : std::vector<pid_t>();
        };
    }
    if (hostWorkerConnections > 0) {
        tasks->addQueue(hostWorkerConnectionQueue, static_cast<int>(hostWorkerConnections));
        m_hostWorkerQueueAdded = true;
    }
    const int first = registry.registerService(record);
    int port = 0;
    try {
        port = startOnFreePort(
            first,
            [&](int candidate) {
                Api::Options options = baseOptions("API RPC Server", candidate, localhostOnly, connectionQueue);
                options.timeout = timeout;
                options.callerOfHostWorker = hostWorkers;
                options.hostWorkerProcesses = hostWorkerProcesses;
                options.workerWaits =
                    std::make_shared<Api::WorkerWaits>(m_apiWorkers, "[server] maxConnections", "the RPC API");
                if (hostWorkerConnections > 0) {
                    options.reservedConnectionQueue = hostWorkerConnectionQueue;
                    options.maxReservedConnections = hostWorkerConnections;
                }
                m_rpcServer = std::make_shared<Api::RpcServer>(filtered, tasks, manager, options, m_budget, nullptr,
                                                               m_replyBudget);
                try {
                    m_rpcServer->start();
                } catch (...) {
                    m_rpcServer.reset();
                    throw;
                }
            },
            [&](int, int attempt) -> std::optional<int> {
                // A port the registry picked can be taken by another program before the bind: ask
                // again. A configured port is not changed.
                if (record.port != 0 || attempt >= kPortAttempts) {
                    return std::nullopt;
                }
                return registry.registerService(record);
            });
    } catch (const std::exception& e) {
        if (record.port == 0) {
            throw;
        }
        // A configured port that cannot be listened on: the message names where it is set.
        throw Vorn::GenericException(std::string(e.what()) + " | " + namedSetting(server, "port"));
    }
    if (!localhostOnly) {
        m_log->warning(Vorn::format("API RPC Server accepts connections from other hosts | port=%d", port));
    }
    m_log->info(Vorn::format("API RPC Server started | port=%d", m_rpcServer->port()));
    // The registry of the platform may keep nothing (the built-in fallback), so the PHP workers
    // learn the port from their environment; workers started before now are replaced.
    if (m_locator.has<Plugins::PhpDaemon::ProcessManager>()) {
        const auto pool = m_locator.get<Plugins::PhpDaemon::ProcessManager>();
        pool->setEnvironment(Plugins::PhpDaemon::ProcessManager::rpcPortVariable, std::to_string(port));
        pool->recycle();
    }
}

void BootStepApi::startHttpServer(Vorn::Config::Node& server, Vorn::ServiceDiscovery::IServiceRegistry& registry,
                                  const std::shared_ptr<Vorn::Tasks::Manager>& tasks,
                                  const std::shared_ptr<Plugins::Manager>& manager)
{
    const bool localhostOnly = Vorn::Config::guardSwitch(server, "httpLocalhostOnly", true);
    int first = debugHttpPort;
    if (Vorn::Net::usedTcpPorts().count(first) != 0) {
        first = Vorn::Net::findFreeTcpPort(debugHttpPort, debugHttpLastPort);
    }
    const int port = startOnFreePort(
        first,
        [&](int candidate) {
            m_httpServer = std::make_shared<Api::HttpServer>(manager, m_log, m_budget, m_replyBudget);
            Api::Options options = baseOptions("API HTTP Server", candidate, localhostOnly, httpConnectionQueue);
            options.workerWaits =
                std::make_shared<Api::WorkerWaits>(m_apiWorkers, "[server] maxConnections", "the debug HTTP API");
            try {
                m_httpServer->start(tasks, options);
            } catch (...) {
                m_httpServer.reset();
                throw;
            }
        },
        [](int failed, int) -> std::optional<int> {
            // Another program took the port since it was found free: the next one then.
            if (failed >= debugHttpLastPort) {
                return std::nullopt;
            }
            return Vorn::Net::findFreeTcpPort(failed + 1, debugHttpLastPort);
        });
    if (port != debugHttpPort) {
        // A client that expects the usual port would reach whatever holds it, another host perhaps.
        m_log->warning(Vorn::format("API HTTP Server port is in use; it listens on another port | inUse=%d | port=%d",
                                    debugHttpPort, port));
    }
    if (!localhostOnly) {
        m_log->warning(Vorn::format("API HTTP Server accepts connections from other hosts | port=%d", port));
    }
    m_log->info(Vorn::format("API HTTP Server started | port=%d", m_httpServer->port()));
    Vorn::ServiceDiscovery::Service record;
    record.name = "API HTTP Server";
    record.description = "Debug http server for calling services and their operations.";
    record.reference = httpReference;
    record.port = port;
    registry.registerService(record);
}

std::optional<Vorn::Platform::Caller>
BootStepApi::callerOfServed(const std::optional<Vorn::Async::ProcessPool::ProcessPool::Served>& served)
{
    if (!served) {
        return std::nullopt;
    }
    // A worker serving nothing runs no service for anyone: whatever calls on its connection then (a
    // program it left, a process that took the connection) is nobody in particular. So is a request
    // that names no caller: the host's part of a budget is taken only for a caller that says so.
    const auto* caller = served->serving ? std::any_cast<Vorn::Platform::Caller>(&served->tag) : nullptr;
    return caller ? *caller : Vorn::Platform::Caller::unknown();
}

std::chrono::milliseconds BootStepApi::stopLimit() const
{
    return m_stopLimit.get(m_locator);
}

bool BootStepApi::stopServers()
{
    struct Stopping {
        std::shared_ptr<Vorn::Net::TcpServer::Server> server;
        const char* name;
        const char* queue;
    };
    std::vector<Stopping> servers;
    if (m_httpServer) {
        if (const auto server = m_httpServer->server()) {
            servers.push_back({server, "API HTTP Server", httpConnectionQueue});
        }
    }
    if (m_rpcServer) {
        servers.push_back({m_rpcServer, "API RPC Server", connectionQueue});
    }
    for (const Stopping& stopping : servers) {
        stopping.server->stopAsync();
    }
    const std::chrono::milliseconds limit = stopLimit();
    m_time->waitUntil(
        m_time->steadyTime() + limit,
        [&] {
            return std::all_of(servers.begin(), servers.end(), [](const Stopping& s) { return s.server->stopped(); });
        },
        kStopPollPeriod);
    bool allStopped = true;
    for (const Stopping& stopping : servers) {
        if (stopping.server->stopped()) {
            continue;
        }
        allStopped = false;
        m_log->error(Vorn::format("%s did not stop in time; its connections are left running | timeout=%s",
                                  stopping.name, Vorn::formatDuration(limit).c_str()));
        if (m_locator.has<Vorn::Tasks::Manager>()) {
            // Its connections, and its accept loop, which waits for them.
            const auto tasks = m_locator.get<Vorn::Tasks::Manager>();
            if (const auto queue = tasks->queue(stopping.queue, false)) {
                giveUpOn(m_locator, queue->runningThreads());
            }
            if (const auto queue = tasks->queue(kAcceptQueue, false)) {
                giveUpOn(m_locator, queue->runningThreads(stopping.name));
            }
        }
    }
    return allStopped;
}

void BootStepApi::stop()
{
    if (!m_log) {
        return;
    }
    Vorn::ServiceLocator& locator = m_locator;
    std::shared_ptr<Vorn::ServiceDiscovery::IServiceRegistry> registry;
    if (locator.has<Vorn::ServiceDiscovery::IServiceRegistry>()) {
        registry = locator.get<Vorn::ServiceDiscovery::IServiceRegistry>();
    }
    const auto unregister = [&](const char* reference) {
        try {
            if (registry) {
                registry->unregisterService(reference);
            }
        } catch (const std::exception& e) {
            m_log->error(
                Vorn::format("Service could not be unregistered | reference=%s | error=%s", reference, e.what()));
        }
    };
    if (m_httpServer) {
        unregister(httpReference);
    }
    if (m_rpcServer) {
        unregister(rpcReference);
    }
    // A call that waits for other work to end (a task's cancel, a queue's removal) would hold its
    // connection, and this stop, as long as that work runs, whether or not its client is still
    // there: it is told that the platform stops.
    if (locator.has<Tasks::TasksService>()) {
        locator.get<Tasks::TasksService>()->endWaits();
    }
    const bool allStopped = stopServers();
    m_httpServer.reset();
    m_rpcServer.reset();
    for (auto [added, queue] :
         {std::pair{&m_queueAdded, connectionQueue}, std::pair{&m_httpQueueAdded, httpConnectionQueue},
          std::pair{&m_hostWorkerQueueAdded, hostWorkerConnectionQueue}}) {
        if (!*added) {
            continue;
        }
        const auto tasks = locator.get<Vorn::Tasks::Manager>();
        // A connection that would not end keeps its worker; the queue then goes once it ends.
        if (allStopped) {
            tasks->removeQueue(queue);
        } else {
            tasks->removeQueueAsync(queue);
        }
        *added = false;
    }
    m_log.reset();
}

const std::vector<ConfigKey>& BootStepApi::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"server", "enabled", ConfigValueType::Bool},
        {"server", "port", ConfigValueType::Port},
        {"server", "timeout", ConfigValueType::TimeLimit, leastTimeout, leastTimeoutTaken, true},
        {"server", "maxConnections", ConfigValueType::Limit},
        {"server", "rpcLocalhostOnly", ConfigValueType::GuardSwitch},
        {"server", "httpEnabled", ConfigValueType::Bool},
        {"server", "httpLocalhostOnly", ConfigValueType::GuardSwitch},
        {"server", "stopLimit", ConfigValueType::TimeLimit},
    };
    return keys;
}

} // namespace VornPlatform
