#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Net/HttpServer/HandlerChain.h>
#include <Vorn/Net/HttpServer/HandlerNotFound.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/ScopeGuard.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Http/HttpService.h>
#include <VornPlatform/Http/RequestHandler.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Tasks/HostQueueNames.h>

#include <algorithm>
#include <thread>

namespace VornPlatform::Http {

namespace {

template <class T> T member(const Vorn::Variant& object, const char* key, const T& fallback)
{
    return object.value<T>(key, fallback);
}

Vorn::Net::Socket::TlsOptions tlsOptions(const Vorn::Variant& tls)
{
    Vorn::Net::Socket::TlsOptions options;
    if (tls.isNull()) {
        return options;
    }
    options.certFile = member<std::string>(tls, "certFile", options.certFile);
    options.privateKeyFile = member<std::string>(tls, "privateKeyFile", options.privateKeyFile);
    options.pkcs12File = member<std::string>(tls, "pkcs12File", options.pkcs12File);
    options.pkcs12Password = member<std::string>(tls, "pkcs12Password", options.pkcs12Password);
    options.minProtocol = static_cast<Vorn::Net::Socket::ETlsProtocol>(
        member<int>(tls, "minProtocol", static_cast<int>(options.minProtocol)));
    options.verifyPeer = member<bool>(tls, "verifyPeer", options.verifyPeer);
    options.excludedSslCiphers = member<std::string>(tls, "excludedSslCiphers", options.excludedSslCiphers);
    if (tls.contains("certAuthLocation") && !tls["certAuthLocation"].isNull()) {
        const Vorn::Variant& location = tls["certAuthLocation"];
        options.certAuthLocation.type = member<int>(location, "type", options.certAuthLocation.type);
        options.certAuthLocation.value = member<std::string>(location, "value", options.certAuthLocation.value);
    }
    return options;
}

} // namespace

HttpService::HttpService(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::Manager> tasks,
                         std::shared_ptr<Plugins::Manager> plugins, std::string acceptQueue,
                         std::shared_ptr<Vorn::TimeSource> time)
    : m_log(std::move(log)), m_tasks(std::move(tasks)), m_plugins(plugins), m_acceptQueue(std::move(acceptQueue)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()),
      m_threads(std::make_shared<Vorn::Async::Threads::Manager>(m_log, Vorn::Async::Threads::Options{}))
{
    setReference(serviceReference);
    addInterface(IStartable2::name);
    addInterface("HttpServerManager");
    on("startService", [this] { startService(); });
    on("stopService", [this] { stopService(); });
    on("getServiceConfig", [this] { return getServiceConfig(); });
    on("startServer", [this](const Vorn::Variant& params) { return startServer(params); });
    on("stopServer", [this](const Vorn::Variant& params) { stopServer(static_cast<int32_t>(params["port"])); });
}

HttpService::~HttpService()
{
    try {
        stopService();
        m_threads->stop();
    } catch (...) {
    }
}

Vorn::Platform::StartableServiceConfig HttpService::getServiceConfig()
{
    return Vorn::Platform::StartableServiceConfig{{}, {"Platform"}};
}

int HttpService::connectionWorkers(const Vorn::Variant& params)
{
    return std::clamp(member<int>(params, "maxConnections", 50), 1, 250);
}

std::string HttpService::startServer(const Vorn::Variant& params)
{
    const Vorn::Variant& tcp = params["tcpServer"];
    const Vorn::Variant& handler = params["handler"];
    const std::string serviceName = static_cast<std::string>(handler["service"]);
    const std::string operation = static_cast<std::string>(handler["operation"]);
    Vorn::Net::HttpServer::Options options;
    options.name = member<std::string>(tcp, "name", options.name);
    const Vorn::Variant& port = tcp["port"];
    if (!port.isNull()) {
        options.port = static_cast<int>(port);
    }
    options.timeout = std::chrono::milliseconds(member<int64_t>(tcp, "timeout", 0));
    options.localhostOnly = member<bool>(tcp, "localhostOnly", false);
    options.logSubsystem = member<int>(tcp, "logSubsystem", 0);
    options.security = static_cast<Vorn::Net::TcpServer::SecurityLevel>(member<int>(tcp, "security", 0));
    options.tls = tlsOptions(tcp.contains("tls") ? tcp["tls"] : Vorn::Variant());
    options.keepAliveTimeout = std::chrono::milliseconds(member<int64_t>(params, "keepAliveTimeout", 5000));
    const int maxConnections = connectionWorkers(params);
    RequestHandler::Limits limits;
    limits.connect = std::chrono::milliseconds(member<int64_t>(params, "connectTimeout", limits.connect.count()));
    limits.response = std::chrono::milliseconds(member<int64_t>(params, "responseTimeout", limits.response.count()));

    if (!m_tasks) {
        throw Vorn::GenericException("HTTP servers need the task engine");
    }
    if (!m_plugins.lock()) {
        throw Vorn::GenericException("Plug-in manager is gone");
    }
    reserveServer();
    // Counted as starting until it is in the table, or it failed to start.
    Vorn::ScopeGuard failed([this] {
        Vorn::MutexLock lock(m_serversMutex);
        --m_starting;
    });
    // Looked up per request: the service may come after its server, or be registered anew.
    auto lookup = [plugins = m_plugins, serviceName]() -> std::shared_ptr<Plugins::ServiceProxy> {
        const auto manager = plugins.lock();
        return manager ? manager->serviceProxy(serviceName, false) : nullptr;
    };

    options.connectionQueue = Tasks::httpConnectionQueue(options.name);
    // A server opened again under its name keeps the queue of its first start, closed to the bus
    // (which may not make a queue of such a name beforehand either).
    if (const auto existing = m_tasks->queue(options.connectionQueue, false)) {
        existing->setOpenToAll(false);
    } else {
        m_tasks->addQueue(options.connectionQueue, maxConnections);
    }
    options.acceptQueue = m_acceptQueue;
    // Clients idle, trickling a request or its body cannot shut out others: one waiting for a
    // worker this long displaces the connection that has waited on its client longest.
    options.closeIdleAfterWaiting = closeIdleAfterWaiting;
    auto chain = std::make_shared<Vorn::Net::HttpServer::HandlerChain>();
    chain->add(std::make_shared<RequestHandler>(m_log, m_threads, lookup, operation, limits));
    chain->add(std::make_shared<Vorn::Net::HttpServer::HandlerNotFound>());
    options.handler = chain;

    auto server = std::make_shared<Vorn::Net::HttpServer::Server>(m_log, m_tasks, options);
    server->start();
    const int32_t listening = server->port();
    std::shared_ptr<Vorn::Net::HttpServer::Server> replaced;
    {
        Vorn::MutexLock lock(m_serversMutex);
        failed.disarm();
        --m_starting;
        auto& entry = m_servers[listening];
        replaced = std::move(entry);
        entry = server;
        if (replaced) {
            m_stopping.push_back(replaced);
        }
    }
    if (replaced) {
        stopAndWait(replaced, listening, m_time->steadyTime() + stopLimit);
    }
    return Vorn::format("{\"port\":%d}", listening);
}

void HttpService::stopServer(int32_t port)
{
    std::shared_ptr<Vorn::Net::HttpServer::Server> server;
    {
        Vorn::MutexLock lock(m_serversMutex);
        const auto found = m_servers.find(port);
        if (found == m_servers.end()) {
            throw Vorn::Platform::ServiceException("serverNotFound", "HTTP server not found", Vorn::Variant(),
                                                   Vorn::Platform::Operation{serviceReference, "stopServer", ""});
        }
        server = std::move(found->second);
        m_servers.erase(found);
        m_stopping.push_back(server);
    }
    stopAndWait(server, port, m_time->steadyTime() + stopLimit);
}

void HttpService::stopService()
{
    std::unordered_map<int32_t, std::shared_ptr<Vorn::Net::HttpServer::Server>> servers;
    {
        Vorn::MutexLock lock(m_serversMutex);
        servers.swap(m_servers);
        for (const auto& [port, server] : servers) {
            m_stopping.push_back(server);
        }
    }
    for (const auto& [port, server] : servers) {
        server->stopAsync();
    }
    // They stop side by side: one limit for all of them.
    const auto deadline = m_time->steadyTime() + stopLimit;
    for (const auto& [port, server] : servers) {
        stopAndWait(server, port, deadline);
    }
}

std::size_t HttpService::serversHoldingWorkers()
{
    std::erase_if(m_stopping, [](const auto& server) { return server->stopped(); });
    return m_servers.size() + m_starting + m_stopping.size();
}

void HttpService::reserveServer()
{
    Vorn::MutexLock lock(m_serversMutex);
    if (serversHoldingWorkers() >= static_cast<std::size_t>(maxServers)) {
        throw Vorn::Platform::ServiceException(
            "tooManyServers", Vorn::format("Too many HTTP servers are open | limit=%d", maxServers), Vorn::Variant(),
            Vorn::Platform::Operation{serviceReference, "startServer", ""});
    }
    // Made by the first start: the engine takes queues once it runs.
    if (!m_tasks->queue(m_acceptQueue, false)) {
        m_tasks->addQueue(m_acceptQueue, maxServers);
    }
    ++m_starting;
}

void HttpService::stopAndWait(const std::shared_ptr<Vorn::Net::HttpServer::Server>& server, int32_t port,
                              std::chrono::steady_clock::time_point deadline)
{
    server->stopAsync();
    if (!m_time->waitUntil(
            deadline, [&] { return server->stopped(); }, std::chrono::milliseconds(20))) {
        m_log->error(Vorn::format("HTTP server did not stop in time | port=%d", port));
    }
    Vorn::MutexLock lock(m_serversMutex);
    serversHoldingWorkers(); // lets go of the servers that have stopped
}

} // namespace VornPlatform::Http
