/*
 * Runs the bus service that fronts the broker core. The constructor registers the send,
 * sendCommand and getMetrics handlers. onStartService attaches the message sources and client-info
 * receivers found on the bus, gets a port from the service registry or a loopback socket, builds
 * the WebSocket transport and starts the core; onStopService undoes this. m_mutex guards m_core,
 * m_config, m_registry and m_started, and is not held while the core starts or stops. Handlers
 * reach the core through runningCore and rewrap its refusals as the service's own
 * InvalidOperationException naming the operation.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/KeptCall.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/ServiceDiscovery/IServiceRegistry.h>
#include <Vorn/ServiceDiscovery/Service.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Strings.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/Service/ClientInfoReceiverProxy.h>
#include <VornPlatform/Messaging/Broker/Service/Service.h>
#include <VornPlatform/Messaging/Broker/Service/SourceProxy.h>
#include <VornPlatform/Messaging/Broker/WebSocket/Broker.h>

#include <arpa/inet.h>
#include <cmath>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VornPlatform::Messaging::Broker::Service {

namespace {

using Vorn::Platform::Param;
using Vorn::Platform::Params;

/// The limits are added to the broker's clock: past this bound the sum would overflow its
/// nanoseconds, and a command would end at once instead of never.
constexpr int64_t maxLimitSeconds = 10LL * 366 * 24 * 3600;

/// A command held for a client that is not there holds its caller's place until the wait ends: a
/// day at most, so that a command left behind comes back (as "notDelivered") within one.
constexpr int64_t maxClientWaitSeconds = 24LL * 3600;

/// A command's time limit: an integer of seconds, as a value's integer conversion reads one. A
/// number written with a fraction (60.0, 6e1, 1.5) or a text is refused, never rounded or parsed.
Param limitParam(const char* name, int64_t maxSeconds = maxLimitSeconds)
{
    // Bounds the integer to [0, maxSeconds] and names the bound in the refusal: by default "a
    // whole number of seconds from 0 to 316224000" (10 × 366 × 24 × 3600), for
    // clientAvailableTimeout "from 0 to 86400".
    return Param::integer(name, 0, maxSeconds)
        .describedAs(Vorn::format("a whole number of seconds from 0 to %lld", static_cast<long long>(maxSeconds)));
}

/// A loopback port free a moment ago, as the fallback registry hands them out.
int32_t freeLoopbackPort()
{
    // SOCK_CLOEXEC keeps the descriptor out of any process executed meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw Vorn::GenericException("No free port could be found");
    }
    // Zero-initialised, so sin_port is 0 and bind lets the kernel choose an ephemeral port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // getsockname runs only after a successful bind and overwrites address with the bound one,
    // port included, in network byte order.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    // The descriptor is already closed here, so neither failure path keeps it open.
    if (!bound) {
        throw Vorn::GenericException("No free port could be found");
    }
    return ntohs(address.sin_port);
}

} // namespace

Service::Service(std::shared_ptr<Manager> core, std::shared_ptr<Vorn::Log::ILog> log,
                 std::shared_ptr<Vorn::Tasks::IManager> tasks, const BrokerConfig& config, ServiceFinder finder)
    : m_core(std::move(core)), m_log(std::move(log)), m_tasks(std::move(tasks)), m_config(config),
      m_finder(std::move(finder))
{
    // The handlers capture this, so they must not outlive the service.
    setReference(serviceReference);
    addInterface("MetricsProvider");
    // A message's params go to the subscribers as they came: null or none is an empty object.
    on("send", {Param::text("topic").takingScalars(), Param::value("params").optional(Vorn::Variant::makeMap())},
       [this](const Params& params) { send(params); });
    // Callback names and client id are capped at maxCommandNameBytes (1024), each params value at
    // maxCommandParamsBytes (65536) of JSON, and a null params stays null. Both command time
    // limits are required; clientAvailableTimeout is optional and at most a day.
    on("sendCommand",
       {Param::object("callback", {Param::text("service").takingScalars().atMostBytes(maxCommandNameBytes),
                                   Param::text("operation").takingScalars().atMostBytes(maxCommandNameBytes),
                                   Param::value("params").nullAs(Vorn::Variant()).atMostBytes(maxCommandParamsBytes)}),
        Param::object("command", {Param::text("type").takingScalars(),
                                  Param::text("clientId").takingScalars().atMostBytes(maxCommandNameBytes),
                                  Param::value("params").nullAs(Vorn::Variant()).atMostBytes(maxCommandParamsBytes),
                                  limitParam("keepAliveTimeout"), limitParam("executionTimeout")}),
        limitParam("clientAvailableTimeout", maxClientWaitSeconds).optional(Vorn::Variant())},
       [this](const Params& params) { return sendCommand(params); });
    on("getMetrics", [this]() { return getMetrics(); });
}

Service::~Service() = default;

bool Service::brokerStarted() const
{
    // Read under the mutex because start and stop change it while handlers may read it
    // concurrently.
    std::lock_guard lock(m_mutex);
    return m_started;
}

int32_t Service::port() const
{
    std::lock_guard lock(m_mutex);
    return m_config.port;
}

std::shared_ptr<Manager> Service::core() const
{
    std::lock_guard lock(m_mutex);
    // The constructor sets m_core and onStopService moves it out, so a null core means a stopped
    // service; the refusal is NotStartedException naming the reference.
    if (!m_core) {
        throw Vorn::Platform::NotStartedException(reference());
    }
    return m_core;
}

void Service::onStartService()
{
    Vorn::Log::ThreadContext context(Manager::logSubsystem);
    const std::shared_ptr<Manager> broker = core();
    const std::vector<std::string> sources = m_finder("MessagesSource");
    // Returns before any receiver is attached, any port obtained or the core started; m_started
    // stays false, so send and sendCommand report the broker as not running.
    if (sources.empty()) {
        m_log->notice("No MessagesSource service found. Messages will be disabled.");
        return;
    }
    Vorn::Platform::IServiceCaller& caller = plugin().serviceCaller();
    for (const std::string& source : sources) {
        broker->addSource(std::make_shared<SourceProxy>(caller, source));
    }
    // Receivers are looked up only once sources exist; finding none is fine.
    for (const std::string& receiver : m_finder("ClientInfoReceiver")) {
        broker->addClientInfoReceiver(std::make_shared<ClientInfoReceiverProxy>(caller, receiver));
    }

    // Filled under the lock, then used after it is released, so the transport is built and the
    // core started without m_mutex held.
    BrokerConfig config;
    try {
        Vorn::ServiceLocator& locator = plugin().serviceLocator();
        std::shared_ptr<Vorn::ServiceDiscovery::IServiceRegistry> registry;
        // has() is checked first, so a locator without a registry selects the loopback fallback
        // instead of failing the start.
        if (locator.has<Vorn::ServiceDiscovery::IServiceRegistry>()) {
            registry = locator.get<Vorn::ServiceDiscovery::IServiceRegistry>();
        }
        // Held through registration, so m_config.port and m_registry change together.
        std::lock_guard lock(m_mutex);
        if (registry) {
            Vorn::ServiceDiscovery::Service record;
            record.name = "VORN Platform Messaging Broker";
            record.reference = m_config.discoveryName;
            record.port = m_config.port;
            record.description = "Events via WebSocket";
            record.isPublic = !m_config.localhostOnly;
            record.scheme = m_config.scheme;
            record.url = m_config.path;
            // The registry's answer replaces the configured port; m_registry is set only once this
            // returns, so a throwing registration leaves nothing to unregister at stop.
            m_config.port = registry->registerService(record);
            m_registry = registry;
        } else if (m_config.port == 0) {
            // No registry in this process: a free loopback port, as the fallback registry gives.
            m_config.port = freeLoopbackPort();
        }
        // Without a registry a non-zero configured port is kept; only 0 is replaced.
        config = m_config;
    } catch (const std::exception& error) {
        // A registry or socket failure abandons the start after logging: sources and receivers
        // stay attached, the core is not started and m_started stays false.
        m_log->error(Vorn::format(
            "Failed to register Messaging broker in service discovery. Messaging broker won't be started. | error=%s",
            error.what()));
        return;
    }
    // Built from the copy, so it listens on the port settled above.
    broker->addBroker(std::make_shared<WebSocket::Broker>(config, m_tasks, m_log, broker->time()));
    m_log->notice(Vorn::format("Starting messaging broker | port=%d | sources=%d", config.port,
                               static_cast<int>(sources.size())));
    // m_started is set only after start() returns, so handlers refuse until then and a throwing
    // start leaves the service reported as not running.
    broker->start();
    m_log->notice("Messaging broker started.");
    std::lock_guard lock(m_mutex);
    m_started = true;
}

void Service::onStopService()
{
    std::shared_ptr<Manager> broker;
    {
        std::lock_guard lock(m_mutex);
        // A broker that never came up is left as it is, m_core included.
        if (!m_started) {
            return;
        }
        m_started = false;
        // Moved out under the lock: from here core() throws NotStartedException, so new calls are
        // refused before stop() runs, while calls already holding a copy keep the Manager alive.
        broker = std::move(m_core);
    }
    Vorn::Log::ThreadContext context(Manager::logSubsystem);
    m_log->notice("Stopping of messaging broker.");
    // Stopped without the lock, so handlers waiting on m_mutex are not held up behind it.
    broker->stop();
    std::shared_ptr<Vorn::ServiceDiscovery::IServiceRegistry> registry;
    std::string discoveryName;
    {
        std::lock_guard lock(m_mutex);
        // Taken out so a second stop finds no registry; the name is copied so the unregister call
        // runs unlocked.
        registry = std::move(m_registry);
        discoveryName = m_config.discoveryName;
    }
    if (registry) {
        // A failed unregister is logged and does not interrupt the shutdown.
        try {
            registry->unregisterService(discoveryName);
        } catch (const std::exception& error) {
            m_log->error(
                Vorn::format("Messaging broker could not be removed from service discovery | error=%s", error.what()));
        }
    }
    // Drops this service's reference; the Manager goes with it unless a handler still holds a
    // copy.
    broker.reset();
    m_log->notice("Messaging broker stopped.");
}

std::shared_ptr<Manager> Service::runningCore(const char* operation) const
{
    // core() goes first: a stopped service is refused as not started, a core that never started as
    // not running, naming "Messages" and the operation.
    std::shared_ptr<Manager> broker = core();
    if (!brokerStarted()) {
        // Without a message source, or without its endpoint, the broker does not run: the core
        // would refuse the call naming its own code.
        throw Vorn::Platform::InvalidOperationException(
            "Messaging broker is not running; no plug-in declares a message source, or its endpoint could not be "
            "opened",
            Vorn::Variant(), {serviceReference, operation, ""});
    }
    return broker;
}

void Service::send(const Params& params)
{
    Vorn::Log::ThreadContext context(Manager::logSubsystem);
    const std::shared_ptr<Manager> broker = runningCore("send");
    try {
        // params is the raw value, an empty map when absent or null, passed to the core unchanged.
        broker->send(params.text("topic"), params.value("params"));
    } catch (const UnknownTopicException& error) {
        // A topic no source offers is the caller's to mend.
        throw Vorn::Platform::InvalidOperationException(error.what(), Vorn::Variant(), {serviceReference, "send", ""});
    } catch (const MessageTooLargeException& error) {
        // So are params larger than the broker holds for all its clients: nobody could be sent them.
        throw Vorn::Platform::InvalidOperationException(error.what(), Vorn::Variant(), {serviceReference, "send", ""});
    } catch (const Vorn::InvalidOperationException&) {
        // The broker stopped meanwhile.
        runningCore("send");
        // runningCore throws the not-started or not-running error if the broker went down during
        // the call; otherwise the core's exception is rethrown unchanged.
        throw;
    }
}

// Parses and assembles the command, binds its callback to the caller, and only then hands it to
// the running core; the reply is {"commandId": n}.
std::string Service::sendCommand(const Params& params)
{
    Vorn::Log::ThreadContext context(Manager::logSubsystem);
    const Params callback = params.object("callback");
    const std::string service = callback.text("service");
    const std::string operation = callback.text("operation");
    const Vorn::Variant callbackParams = callback.value("params");
    const Params request = params.object("command");
    const std::string clientId = request.text("clientId");
    // Command params travel to the client as JSON text; the callback params stay a value and are
    // echoed back in each callback.
    const std::string commandParams = request.value("params").toJson();

    auto command = std::make_shared<Command>();
    try {
        // An unknown type is refused before the broker's state is checked, rewrapped as the
        // service's own error naming sendCommand.
        command->type = Vorn::Platform::Proxy::Messaging::Broker::commandTypeFromString(request.text("type"));
    } catch (const Vorn::InvalidOperationException& error) {
        throw Vorn::Platform::InvalidOperationException(error.what(), Vorn::Variant(),
                                                        {serviceReference, "sendCommand", ""});
    }
    // Lower-cased, so "Kiosk-7" and "kiosk-7" give the command the same client id.
    command->clientId = Vorn::toLower(clientId);
    command->params = commandParams;
    command->keepAliveTimeout = request.integer("keepAliveTimeout");
    command->executionTimeout = request.integer("executionTimeout");

    // Left empty unless the caller gave clientAvailableTimeout; a given 30 becomes 30 seconds.
    std::optional<std::chrono::seconds> clientAvailableTimeout;
    if (params.has("clientAvailableTimeout")) {
        clientAvailableTimeout = std::chrono::seconds(params.integer("clientAvailableTimeout"));
    }
    // A raw pointer: the plugin's service caller has to outlive every command still pending.
    Vorn::Platform::IServiceCaller* caller = &plugin().serviceCaller();
    // The callback runs as the caller sending the command, however long after and wherever it ends.
    command->callback = [caller,
                         callbackCall = Vorn::Platform::KeptCall(service, operation, Vorn::Platform::Caller::current()),
                         callbackParams](int64_t commandId, const Command::Result& result) {
        // Each call sends commandId, commandResult and the callback params to the captured service
        // and operation.
        callbackCall.call(*caller, Vorn::Json::Object()
                                       .add("commandId", static_cast<long long>(commandId))
                                       .addJson("commandResult", result.toJson())
                                       .add("params", callbackParams)
                                       .toJson());
    };
    // Fetched only now, after all parsing, so a malformed request is reported as such even while
    // the broker is down.
    const std::shared_ptr<Manager> broker = runningCore("sendCommand");
    int64_t id = 0;
    try {
        id = broker->sendCommand(command, clientAvailableTimeout);
    } catch (const Vorn::InvalidOperationException& error) {
        // A client that is not there or cannot run the command is the caller's to mend; a broker
        // that stopped meanwhile is said as such, not in the core's own words.
        runningCore("sendCommand");
        // If the broker stopped, runningCore has already thrown; otherwise the core's refusal is
        // re-raised with its message kept and the service and operation named.
        throw Vorn::Platform::InvalidOperationException(error.what(), Vorn::Variant(),
                                                        {serviceReference, "sendCommand", ""});
    }
    // The same id the callback later reports as commandId.
    return Vorn::Json::Object().add("commandId", static_cast<long long>(id)).toJson();
}

std::string Service::getMetrics()
{
    // Uses core() rather than runningCore, so metrics are readable while a core exists even if the
    // broker never started; after stop it throws NotStartedException.
    const Manager::Metrics metrics = core()->metrics();
    const std::string values = Vorn::Json::Object()
                                   .add("connections", static_cast<long long>(metrics.connections))
                                   .add("subscriptions", static_cast<long long>(metrics.subscriptions))
                                   .add("queued", static_cast<long long>(metrics.queued))
                                   .add("sent", static_cast<long long>(metrics.sent))
                                   .add("history", static_cast<long long>(metrics.history))
                                   .add("dropped", static_cast<long long>(metrics.dropped))
                                   .toJson();
    // Nested under one key, e.g. {"/Platform/Messages": {"connections": 3, ...}}.
    return Vorn::Json::Object().addJson(std::string("/Platform/") + serviceReference, values).toJson();
}

} // namespace VornPlatform::Messaging::Broker::Service
