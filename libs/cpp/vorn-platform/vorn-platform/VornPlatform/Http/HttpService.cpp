#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Data/DurationText.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Net/HttpServer/HandlerChain.h>
#include <Vorn/Net/HttpServer/HandlerNotFound.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/Net/TcpServer/Options.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/ScopeGuard.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Http/HttpService.h>
#include <VornPlatform/Http/RequestHandler.h>
#include <VornPlatform/Platform/HostThreads.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Tasks/HostQueueNames.h>

#include <algorithm>
#include <string_view>
#include <thread>

namespace VornPlatform::Http {

namespace {

using Vorn::Platform::Param;
using Vorn::Platform::ParamList;
using Vorn::Platform::Params;

/// A time limit in milliseconds: none negative, none so long that a deadline that far ahead would
/// overflow the clocks.
Param milliseconds(std::string name, int64_t fallback)
{
    return Param::integer(std::move(name), 0, Vorn::Data::longestDuration.count())
        .describedAs(Vorn::format("a whole number of milliseconds from 0 to %lld",
                                  static_cast<long long>(Vorn::Data::longestDuration.count())))
        .optional(static_cast<long long>(fallback));
}

/// A limit of the hand-off: 0 is none, as a time-out of 0 is elsewhere.
std::chrono::milliseconds handOffLimit(const Params& params, const char* name)
{
    const int64_t limit = params.integer(name);
    return limit == 0 ? Vorn::Data::longestDuration : std::chrono::milliseconds(limit);
}

ParamList tlsParams()
{
    const Vorn::Net::Socket::TlsOptions defaults;
    return {
        Param::text("certFile").takingScalars().atMostBytes(HttpService::maxPathBytes).optional(defaults.certFile),
        Param::text("privateKeyFile")
            .takingScalars()
            .atMostBytes(HttpService::maxPathBytes)
            .optional(defaults.privateKeyFile),
        Param::text("pkcs12File").takingScalars().atMostBytes(HttpService::maxPathBytes).optional(defaults.pkcs12File),
        Param::text("pkcs12Password")
            .takingScalars()
            .atMostBytes(HttpService::maxPasswordBytes)
            .optional(defaults.pkcs12Password),
        Param::integer("minProtocol", static_cast<int64_t>(Vorn::Net::Socket::ETlsProtocol::Ssl3),
                       static_cast<int64_t>(Vorn::Net::Socket::ETlsProtocol::Tls13))
            .takingText()
            .describedAs("1 (SSL 3), 2 (TLS 1.0), 3 (TLS 1.1), 4 (TLS 1.2) or 5 (TLS 1.3)")
            .optional(static_cast<int>(defaults.minProtocol)),
        Param::boolean("verifyPeer").optional(defaults.verifyPeer),
        Param::text("excludedSslCiphers")
            .takingScalars()
            .atMostBytes(HttpService::maxCipherListBytes)
            .optional(defaults.excludedSslCiphers),
        Param::object("certAuthLocation",
                      {Param::integer("type", 0, 4)
                           .takingText()
                           .describedAs("0 (none), 1 (the system's store), 2 (a folder), 3 (a file) or 4 (one "
                                        "PEM certificate)")
                           .optional(defaults.certAuthLocation.type),
                       Param::text("value")
                           .takingScalars()
                           .atMostBytes(HttpService::maxCertAuthLocationBytes)
                           .optional(defaults.certAuthLocation.value)})
            .optional(Vorn::Variant())};
}

Vorn::Net::Socket::TlsOptions tlsOptions(const Params& tls)
{
    Vorn::Net::Socket::TlsOptions options;
    options.certFile = tls.text("certFile");
    options.privateKeyFile = tls.text("privateKeyFile");
    options.pkcs12File = tls.text("pkcs12File");
    options.pkcs12Password = tls.text("pkcs12Password");
    options.minProtocol = tls.integerAs<Vorn::Net::Socket::ETlsProtocol>("minProtocol");
    options.verifyPeer = tls.boolean("verifyPeer");
    options.excludedSslCiphers = tls.text("excludedSslCiphers");
    const Params location = tls.object("certAuthLocation");
    options.certAuthLocation.type = location.integerAs<int32_t>("type");
    options.certAuthLocation.value = location.text("value");
    return options;
}

/// The TLS settings of a secured server, tried before anything is stopped or started: a certificate,
/// key or store that cannot be read, or a cipher list that leaves nothing, is the caller's to mend,
/// answered naming the member that holds it.
void checkTls(const Vorn::Net::Socket::TlsOptions& tls)
{
    try {
        Vorn::Net::Socket::TlsContext context(tls);
    } catch (const std::exception& e) {
        std::string error = e.what();
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) {
            error.pop_back();
        }
        const std::string_view text = error;
        const char* member = "tcpServer.tls";
        if (text.starts_with("Cannot load PEM certificate")) {
            member = "tcpServer.tls.certFile";
        } else if (text.starts_with("Cannot load PEM private key") || text.starts_with("Private key check")) {
            member = "tcpServer.tls.privateKeyFile";
        } else if (text.find("PKCS#12") != std::string_view::npos) {
            member = "tcpServer.tls.pkcs12File";
        } else if (text.starts_with("Cannot set the cipher list")) {
            member = "tcpServer.tls.excludedSslCiphers";
        }
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("Invalid parameter | parameter=%s | error=%s", member, error.c_str()), Vorn::Variant(),
            Vorn::Platform::Operation{HttpService::serviceReference, "startServer", ""});
    }
}

/// What startServer reads. The port is required, null letting the system choose one.
ParamList startServerParams()
{
    const Vorn::Net::TcpServer::Options tcp;
    const RequestHandler::Limits limits;
    return {
        Param::object("tcpServer",
                      {Param::text("name").takingScalars().atMostBytes(HttpService::maxNameLength).optional(tcp.name),
                       Param::integer("port", 0, 65535).takingText().nullAs(Vorn::Variant()),
                       milliseconds("timeout", 0), Param::boolean("localhostOnly").optional(false),
                       Param::integerOf<int32_t>("logSubsystem").takingText().optional(0),
                       Param::integer("security", 0, 2)
                           .takingText()
                           .describedAs("0 (off), 1 (SSL/TLS from the first byte) or 2 (StartTLS)")
                           .optional(0),
                       Param::object("tls", tlsParams()).optional(Vorn::Variant())}),
        Param::object("handler",
                      {Param::text("service").takingScalars().atMostBytes(HttpService::maxHandlerNameBytes),
                       Param::text("operation").takingScalars().atMostBytes(HttpService::maxHandlerNameBytes)}),
        milliseconds("keepAliveTimeout", Vorn::Net::HttpServer::Options::kDefaultKeepAliveTimeout.count()),
        // A number of workers beyond what a server may have is clamped, not refused.
        Param::integerOf<int32_t>("maxConnections").takingText().optional(HttpService::defaultConnectionWorkers),
        milliseconds("connectTimeout", limits.connect.count()),
        milliseconds("responseTimeout", limits.response.count())};
}

} // namespace

HttpService::HttpService(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::Manager> tasks,
                         std::shared_ptr<Plugins::Manager> plugins, std::string acceptQueue,
                         std::shared_ptr<Vorn::TimeSource> time)
    : m_log(std::move(log)), m_tasks(std::move(tasks)), m_plugins(plugins), m_acceptQueue(std::move(acceptQueue)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()),
      m_threads(std::make_shared<Vorn::Async::Threads::Manager>(m_log, hostThreadOptions()))
{
    setReference(serviceReference);
    addInterface(IStartable2::name);
    addInterface("HttpServerManager");
    on("startService", [this] { startService(); });
    on("stopService", [this] { stopService(); });
    on("getServiceConfig", [this] { return getServiceConfig(); });
    on("startServer", startServerParams(), [this](const Params& params) { return startServer(params); });
    on("stopServer", {Param::integer("port", 0, 65535).takingText()},
       [this](const Params& params) { stopServer(params.integerAs<int32_t>("port")); });
}

HttpService::~HttpService()
{
    try {
        stopService();
        // The calls of hand-offs still running were given up with their exchanges: they end within
        // their plug-in's limits (a PHP worker by the pool's stop), not within this service's end,
        // which must not hold the host's stop for as long. Their threads then outlive the service.
        if (!m_threads->stop(threadsStopLimit)) {
            static auto* const leftRunning = new std::vector<std::shared_ptr<Vorn::Async::Threads::Manager>>();
            static Vorn::Mutex leftRunningMutex;
            const Vorn::MutexLock lock(leftRunningMutex);
            leftRunning->push_back(m_threads);
        }
    } catch (...) {
    }
}

Vorn::Platform::StartableServiceConfig HttpService::getServiceConfig()
{
    return Vorn::Platform::StartableServiceConfig{{}, {"Platform"}};
}

int HttpService::connectionWorkers(int32_t requested)
{
    return std::clamp(requested, 1, maxConnectionWorkers);
}

std::string HttpService::startServer(const Params& params)
{
    const Params tcp = params.object("tcpServer");
    const Params handler = params.object("handler");
    const std::string serviceName = handler.text("service");
    const std::string operation = handler.text("operation");
    Vorn::Net::HttpServer::Options options;
    options.name = tcp.text("name");
    if (tcp.has("port")) {
        options.port = tcp.integerAs<int>("port");
    }
    options.timeout = std::chrono::milliseconds(tcp.integer("timeout"));
    options.localhostOnly = tcp.boolean("localhostOnly");
    options.logSubsystem = tcp.integerAs<int32_t>("logSubsystem");
    options.security = tcp.integerAs<Vorn::Net::TcpServer::SecurityLevel>("security");
    options.tls = tlsOptions(tcp.object("tls"));
    options.keepAliveTimeout = std::chrono::milliseconds(params.integer("keepAliveTimeout"));
    const int maxConnections = connectionWorkers(params.integerAs<int32_t>("maxConnections"));
    RequestHandler::Limits limits;
    limits.connect = handOffLimit(params, "connectTimeout");
    limits.response = handOffLimit(params, "responseTimeout");

    if (options.security != Vorn::Net::TcpServer::SecurityLevel::Off) {
        checkTls(options.tls);
    }
    if (!m_tasks) {
        throw Vorn::GenericException("HTTP servers need the task engine");
    }
    if (!m_plugins.lock()) {
        throw Vorn::GenericException("Plug-in manager is gone");
    }
    // Held from here: a start that fails gives it back.
    Vorn::Platform::Budget::Share share = reserveServer();
    // Looked up per request: the service may come after its server, or be registered anew.
    auto lookup = [plugins = m_plugins, serviceName]() -> std::shared_ptr<Plugins::ServiceProxy> {
        const auto manager = plugins.lock();
        return manager ? manager->serviceProxy(serviceName, false) : nullptr;
    };

    // A server already on the port is replaced: it stops first, since the port is its own until then.
    if (options.port && *options.port != 0) {
        std::shared_ptr<Vorn::Net::HttpServer::Server> replaced;
        {
            Vorn::MutexLock lock(m_serversMutex);
            if (const auto found = m_servers.find(*options.port); found != m_servers.end()) {
                replaced = found->second.server;
                m_stopping.push_back(std::move(found->second));
                m_servers.erase(found);
            }
        }
        if (replaced) {
            stopAndWait(replaced, *options.port, m_time->steadyTime() + stopLimit);
        }
    }

    options.connectionQueue = Tasks::httpConnectionQueue(options.name);
    holdQueue(options.connectionQueue, maxConnections);
    Vorn::ScopeGuard queueHeld([this, queue = options.connectionQueue] { releaseQueue(queue); });
    options.acceptQueue = m_acceptQueue;
    // Clients idle, trickling a request or its body cannot shut out others: one waiting for a
    // worker this long displaces the connection that has waited on its client longest.
    options.closeIdleAfterWaiting = closeIdleAfterWaiting;
    auto chain = std::make_shared<Vorn::Net::HttpServer::HandlerChain>();
    // Its calls run as the caller starting the server, for as long as the server runs.
    chain->add(std::make_shared<RequestHandler>(
        m_log, m_threads, lookup, Vorn::Platform::KeptCall(serviceName, operation, Vorn::Platform::Caller::current()),
        limits));
    chain->add(std::make_shared<Vorn::Net::HttpServer::HandlerNotFound>());
    options.handler = chain;

    auto server = std::make_shared<Vorn::Net::HttpServer::Server>(m_log, m_tasks, options);
    server->start();
    const int32_t listening = server->port();
    std::shared_ptr<Vorn::Net::HttpServer::Server> replaced;
    {
        Vorn::MutexLock lock(m_serversMutex);
        queueHeld.disarm();
        auto& entry = m_servers[listening];
        replaced = entry.server;
        if (replaced) {
            m_stopping.push_back(std::move(entry));
        }
        entry = Held{server, options.connectionQueue, std::move(share)};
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
        server = found->second.server;
        m_stopping.push_back(std::move(found->second));
        m_servers.erase(found);
    }
    stopAndWait(server, port, m_time->steadyTime() + stopLimit);
}

void HttpService::stopService()
{
    std::unordered_map<int32_t, std::shared_ptr<Vorn::Net::HttpServer::Server>> servers;
    {
        Vorn::MutexLock lock(m_serversMutex);
        for (auto& [port, held] : m_servers) {
            servers.emplace(port, held.server);
            m_stopping.push_back(std::move(held));
        }
        m_servers.clear();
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

Vorn::Platform::Budget::Share HttpService::reserveServer()
{
    sweepStopped();
    Vorn::MutexLock lock(m_serversMutex);
    Vorn::Platform::Budget::Share share = m_budget->take({serviceReference, "startServer", ""});
    // Made by the first start: the engine takes queues once it runs.
    if (!m_tasks->queue(m_acceptQueue, false)) {
        m_tasks->addQueue(m_acceptQueue, maxServers);
    }
    return share;
}

void HttpService::holdQueue(const std::string& queue, int workers)
{
    Vorn::MutexLock lock(m_queuesMutex);
    int& holders = m_queueHolders[queue];
    if (holders == 0) {
        // A server opened again under the name of one still open keeps that one's queue; the first
        // makes it, closed to the bus (which may not make a queue of such a name beforehand either).
        try {
            if (const auto existing = m_tasks->queue(queue, false)) {
                existing->setOpenToAll(false);
            } else {
                m_tasks->addQueue(queue, workers);
            }
        } catch (...) {
            m_queueHolders.erase(queue);
            throw;
        }
    }
    ++holders;
}

void HttpService::releaseQueue(const std::string& queue)
{
    Vorn::MutexLock lock(m_queuesMutex);
    const auto found = m_queueHolders.find(queue);
    if (found == m_queueHolders.end() || --found->second > 0) {
        return;
    }
    m_queueHolders.erase(found);
    // Its servers have stopped: no connection of theirs runs on it any more.
    try {
        m_tasks->removeQueue(queue);
    } catch (const std::exception& e) {
        m_log->warning(
            Vorn::format("HTTP connection queue could not be removed | queue=%s | error=%s", queue.c_str(), e.what()));
    }
}

void HttpService::sweepStopped()
{
    std::vector<std::string> released;
    {
        Vorn::MutexLock lock(m_serversMutex);
        std::erase_if(m_stopping, [&released](Held& held) {
            if (!held.server->stopped()) {
                return false;
            }
            released.push_back(std::move(held.queue));
            return true;
        });
    }
    for (const auto& queue : released) {
        releaseQueue(queue);
    }
}

void HttpService::stopAndWait(const std::shared_ptr<Vorn::Net::HttpServer::Server>& server, int32_t port,
                              std::chrono::steady_clock::time_point deadline)
{
    server->stopAsync();
    if (!m_time->waitUntil(
            deadline, [&] { return server->stopped(); }, std::chrono::milliseconds(20))) {
        m_log->error(Vorn::format("HTTP server did not stop in time | port=%d", port));
    }
    sweepStopped(); // lets go of the servers that have stopped, and of their queues
}

} // namespace VornPlatform::Http
