#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/detail/InvalidState.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Platform/Proxy/Events/Proxy.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Proxy.h>
#include <Vorn/Platform/Proxy/PlatformLog.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/ServiceProxy.h>

#include <cstdint>

namespace Vorn::Platform {

/// Counts a call in flight for its whole duration, and remembers it on the thread so that a
/// deinit() made from inside one of the plug-in's own calls does not wait for itself.
class Plugin::CallScope {
public:
    explicit CallScope(Plugin& plugin) noexcept : m_plugin(plugin), m_previous(t_innermost)
    {
        m_plugin.m_callsInFlight.fetch_add(1, std::memory_order_seq_cst);
        t_innermost = this;
    }
    ~CallScope()
    {
        t_innermost = m_previous;
        m_plugin.m_callsInFlight.fetch_sub(1, std::memory_order_seq_cst);
        // Only a deinit() waits, and only after it changed the state.
        if (m_plugin.m_state.load(std::memory_order_seq_cst) != Initialised)
            m_plugin.m_callsInFlight.notify_all();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    /// How many calls of the plug-in the current thread is inside.
    static int32_t ownCalls(const Plugin& plugin) noexcept
    {
        int32_t count = 0;
        for (const CallScope* scope = t_innermost; scope != nullptr; scope = scope->m_previous) {
            if (&scope->m_plugin == &plugin)
                ++count;
        }
        return count;
    }

private:
    Plugin& m_plugin;
    CallScope* m_previous;
    static thread_local CallScope* t_innermost;
};

thread_local Plugin::CallScope* Plugin::CallScope::t_innermost = nullptr;

/// Holds the life-cycle lock for one step. The state is checked before the lock is taken, so a
/// call still running during deinit() fails at once instead of waiting for a deinit() that waits
/// for it, and again under the lock, which the same thread may already hold (an init hook that
/// adds services).
class Plugin::LifecycleStep {
public:
    LifecycleStep(Plugin& plugin, State expected, const char* function, const char* file, int line)
    {
        plugin.requireState(expected, function, file, line);
        m_lock = std::unique_lock<std::recursive_mutex>(plugin.m_lifecycleMutex);
        plugin.requireState(expected, function, file, line);
    }

private:
    std::unique_lock<std::recursive_mutex> m_lock;
};

Plugin::Plugin() : m_callbacks(std::make_shared<CallbacksService>())
{
    m_serviceLocator.add<CallbacksService>(m_callbacks);
    // The platform's services, one shared proxy each, made on first use: a plug-in that never
    // asks for one makes no call.
    m_serviceLocator.addFactory<Proxy::DataStore::Proxy>([this]() -> std::shared_ptr<Proxy::DataStore::Proxy> {
        return std::make_shared<Proxy::DataStore::Proxy>(m_serviceCaller, "DataStore");
    });
    m_serviceLocator.addFactory<Proxy::Messaging::Broker::Proxy>(
        [this]() -> std::shared_ptr<Proxy::Messaging::Broker::Proxy> {
            return std::make_shared<Proxy::Messaging::Broker::Proxy>(m_serviceCaller, callbacks());
        });
    m_serviceLocator.addFactory<Proxy::Events::PlatformEvents>(
        [this]() -> std::shared_ptr<Proxy::Events::PlatformEvents> {
            return std::make_shared<Proxy::Events::PlatformEvents>(m_serviceCaller, callbacks());
        });
    // The plug-in's log is the platform log, reached through its service.
    m_serviceLocator.addFactory<Proxy::PlatformLog>([this]() -> std::shared_ptr<Proxy::PlatformLog> {
        return std::make_shared<Proxy::PlatformLog>(std::make_shared<ServiceProxy>(m_serviceCaller, "PlatformLog"),
                                                    m_serviceLocator.get<Proxy::DataStore::Proxy>(),
                                                    m_serviceLocator.get<Proxy::Events::PlatformEvents>());
    });
    m_serviceLocator.addFactory<Log::ILog>(
        [this]() -> std::shared_ptr<Log::ILog> { return m_serviceLocator.get<Proxy::PlatformLog>(); });
}

Plugin::~Plugin() = default;

void Plugin::requireState(State expected, const char* function, const char* file, int line) const
{
    if (state() != expected)
        detail::throwInvalidState(function, file, line);
}

Plugin& Plugin::setName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_membersMutex);
    m_name = name;
    return *this;
}

Plugin& Plugin::setDescription(const std::string& description)
{
    std::lock_guard<std::mutex> lock(m_membersMutex);
    m_description = description;
    return *this;
}

std::string Plugin::name() const
{
    std::lock_guard<std::mutex> lock(m_membersMutex);
    return m_name;
}

std::string Plugin::description() const
{
    std::lock_guard<std::mutex> lock(m_membersMutex);
    return m_description;
}

std::shared_ptr<CallbacksService> Plugin::callbacks() const
{
    std::lock_guard<std::mutex> lock(m_membersMutex);
    return m_callbacks;
}

Plugin& Plugin::setOnInit(std::function<void()> hook)
{
    const LifecycleStep step(*this, Created, VORN_PLATFORM_WHERE);
    m_onInit = std::move(hook);
    return *this;
}

Plugin& Plugin::setOnDeinit(std::function<void()> hook)
{
    const LifecycleStep step(*this, Created, VORN_PLATFORM_WHERE);
    m_onDeinit = std::move(hook);
    return *this;
}

Plugin& Plugin::setConfigured()
{
    std::shared_ptr<CallbacksService> callbacksService;
    {
        const LifecycleStep step(*this, Created, VORN_PLATFORM_WHERE);
        callbacksService = callbacks();
        callbacksService->setName(name());
        m_state.store(Configured, std::memory_order_release);
    }
    return addService(std::move(callbacksService));
}

Plugin& Plugin::addService(std::shared_ptr<Service> service)
{
    const LifecycleStep step(*this, Configured, VORN_PLATFORM_WHERE);
    service->_onAddedToPlugin(*this);
    const std::string reference = service->reference();
    m_services.try_emplace(reference, std::move(service));
    return *this;
}

Variant Plugin::init(const std::string& json)
{
    const LifecycleStep step(*this, Configured, VORN_PLATFORM_WHERE);

    if (m_onInit) {
        m_onInit();
        m_onInit = nullptr;
    }

    const Variant request = Json::parse(json);
    const std::string callbackText = static_cast<std::string>(request["platformCallback"]);
    const auto address = static_cast<uintptr_t>(std::stoull(callbackText, nullptr, 16));

    Variant services = Variant::makeVector();
    for (const auto& [reference, service] : m_services) {
        Variant entry = Variant::makeMap();
        entry.setAt("reference", service->reference());
        entry.setAt("interfaces", service->interfaces());
        services.push_back(std::move(entry));
    }
    Variant data = Variant::makeMap();
    data.setAt("name", name());
    data.setAt("description", description());
    data.setAt("version", std::string());
    data.setAt("quitEvent", 0);
    data.setAt("services", std::move(services));
    Variant reply = Variant::makeMap();
    reply.setAt("result", Envelope::resultSuccess);
    reply.setAt("data", std::move(data));

    m_serviceCaller.setPlatformCallback(reinterpret_cast<PlatformCallback>(address));
    m_state.store(Initialised, std::memory_order_seq_cst);
    return reply;
}

Variant Plugin::call(const std::string& reference, const std::string& operation, const std::string& params)
{
    // Counted before the state is read: deinit() changes the state first and then waits for the
    // count, so every call it does not wait for sees the new state and leaves.
    const CallScope scope(*this);
    if (m_state.load(std::memory_order_seq_cst) != Initialised)
        detail::throwInvalidState(VORN_PLATFORM_WHERE);
    const auto found = m_services.find(reference);
    if (found == m_services.end())
        throw GenericException(format("Unknown service: %s", reference.c_str()));
    // A copy, so that the service outlives a deinit() made from inside this very call.
    const std::shared_ptr<Service> service = found->second;
    return service->call(operation, params);
}

void Plugin::deinit()
{
    const LifecycleStep step(*this, Initialised, VORN_PLATFORM_WHERE);
    m_state.store(Deinitialised, std::memory_order_seq_cst);

    const int32_t ownCalls = CallScope::ownCalls(*this);
    for (int32_t inFlight = m_callsInFlight.load(std::memory_order_seq_cst); inFlight > ownCalls;
         inFlight = m_callsInFlight.load(std::memory_order_seq_cst)) {
        m_callsInFlight.wait(inFlight, std::memory_order_seq_cst);
    }

    m_services.clear();
    m_serviceLocator.clear();
    std::exception_ptr hookError;
    if (m_onDeinit) {
        try {
            m_onDeinit();
        } catch (...) {
            hookError = std::current_exception();
        }
        m_onDeinit = nullptr;
    }
    {
        std::lock_guard<std::mutex> membersLock(m_membersMutex);
        m_callbacks.reset();
    }
    m_serviceCaller.setPlatformCallback(nullptr);
    if (hookError)
        std::rethrow_exception(hookError);
}

} // namespace Vorn::Platform
