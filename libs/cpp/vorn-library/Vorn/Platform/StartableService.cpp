/*
 * Gives a bus service a started and stopped life. call() refuses most operations while stopped and
 * counts the ones it lets through. startService() builds the events and data-store proxies, runs
 * onStartService() and may attach a data-store change handler. stop() waits up to a timeout for
 * running operations before detaching and running onStopService(). Shared state sits under
 * m_stateMutex, and m_stateChanged is signalled when the running count or the stopping flag
 * changes.
 */
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Platform/Proxy/Events/Proxy.h>
#include <Vorn/Platform/StartableService.h>
#include <Vorn/ServiceLocator.h>

#include <cstdio>

namespace Vorn::Platform {

namespace {

// Keys under this prefix concern every service, so they are passed on like the service's own keys.
const std::string platformSettingsPrefix = "services.Platform.";

} // namespace

StartableService::StartableService()
{
    addInterface(IStartable2::name);
    on("startService", [this] { startService(); });
    // The operation itself is one of the running operations the stop would wait for.
    on("stopService", [this] { stop(1); });
    on("getServiceConfig", [this] { return getServiceConfig(); });
    // What the events service hands a handler of "DataStore.change": the event and the handler's params.
    on("onDataStoreChanged",
       {Param::object("event", {Param::array("affectedKeys", Param::text("")).nullAs(Variant())}),
        Param::value("params").optional(Variant())},
       [this](const Params& params) { onDataStoreChanged(params.value("event")); });
}

StartableService::~StartableService() = default;

Variant StartableService::call(const std::string& operation, const std::string& params)
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // The check and the increment share one lock, so a stop that clears m_started afterwards
        // always sees this operation in m_running.
        if (!m_started && m_allowedWhileStopped.count(operation) == 0)
            throw NotStartedException(reference());
        ++m_running;
    }
    // Undoes the count on every exit, a throwing handler included, and wakes a stop that waits for
    // running operations.
    struct Count {
        StartableService& self;
        ~Count()
        {
            {
                std::lock_guard<std::mutex> lock(self.m_stateMutex);
                --self.m_running;
            }
            self.m_stateChanged.notify_all();
        }
    } count{*this};
    return Service::call(operation, params);
}

void StartableService::startService()
{
    {
        // A handler of an earlier start goes first, while its proxy still exists to detach it:
        // replacing the proxy first would leave it attached on the host.
        Vorn::Events::Connection previous;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            // Released outside the lock, at the end of this block, before m_events is replaced.
            previous = std::move(m_settingsConnection);
        }
    }
    IPlugin& holder = plugin();
    std::shared_ptr<CallbacksService> callbacks;
    if (holder.serviceLocator().has<CallbacksService>())
        callbacks = holder.serviceLocator().get<CallbacksService>();
    auto events = std::make_shared<Proxy::Events::PlatformEvents>(holder.serviceCaller(), callbacks);
    auto dataStore = std::make_shared<Proxy::DataStore::Proxy>(holder.serviceCaller(), "DataStore");
    bool settingsEnabled = false;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_events = events;
        m_dataStore = dataStore;
        settingsEnabled = m_settingsEnabled;
    }

    // Runs without the lock. If it throws, the service stays stopped, though the new proxies are
    // already published.
    onStartService();

    // Attached before the service counts as started: a failed attach leaves it stopped.
    Vorn::Events::Connection connection;
    // The events service calls back this service's onDataStoreChanged operation with null params.
    if (settingsEnabled)
        connection = events->on("DataStore.change", Operation{reference(), "onDataStoreChanged", "null"});
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_started = true;
    m_settingsConnection = std::move(connection);
}

void StartableService::stopService()
{
    stop(0);
}

// ownOperations counts the running operations that are this stop itself: 1 from the stopService
// operation, 0 from a direct call.
void StartableService::stop(int32_t ownOperations)
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    if (!m_started && !m_stopping)
        return;
    if (m_stopping) {
        // One stopper at a time: the others wait for it and find the service stopped. A waiting
        // stopper that is itself a running operation is not waited for; a direct call is none.
        m_waitingStoppers += ownOperations;
        m_stateChanged.notify_all();
        m_stateChanged.wait(lock, [this] { return !m_stopping; });
        m_waitingStoppers -= ownOperations;
        return;
    }
    m_started = false;
    m_stopping = true;
    // Waiting stoppers are not counted, since they block on this stop. Example: m_running 3, one
    // waiting stopper operation and ownOperations 1 give 3 - 1 <= 1, which fails until another
    // operation ends.
    const auto othersDone = [&] { return m_running - m_waitingStoppers <= ownOperations; };
    // This is false when the timeout passed with others still running; the stop goes on anyway.
    const bool finished = m_stateChanged.wait_for(lock, m_stopTimeout, othersDone);
    const int32_t stillRunning = m_running - m_waitingStoppers - ownOperations;
    // Taken under the lock but released below without it, so detaching never holds m_stateMutex.
    Vorn::Events::Connection connection = std::move(m_settingsConnection);
    lock.unlock();

    if (!finished) {
        warn(Vorn::format("Service stops while operations still run | reference=%s | operations=%d",
                          reference().c_str(), static_cast<int>(stillRunning)));
    }
    try {
        connection.reset();
        onStopService();
    } catch (...) {
        // A failed shutdown still ends the stop, so waiting stoppers wake. The service stays
        // marked stopped, and the exception passes on.
        lock.lock();
        m_stopping = false;
        lock.unlock();
        m_stateChanged.notify_all();
        throw;
    }
    lock.lock();
    m_stopping = false;
    lock.unlock();
    m_stateChanged.notify_all();
}

StartableServiceConfig StartableService::getServiceConfig()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_config;
}

bool StartableService::isStarted() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_started;
}

void StartableService::setStopTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_stopTimeout = timeout;
}

std::string StartableService::configRootKey() const
{
    return "services." + reference();
}

std::shared_ptr<Proxy::DataStore::Proxy> StartableService::dataStore() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_dataStore;
}

std::shared_ptr<Proxy::Events::Proxy> StartableService::events() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_events;
}

void StartableService::enableServiceSettings(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_settingsEnabled = enabled;
}

void StartableService::addOperationNotStartRequired(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_allowedWhileStopped.insert(name);
}

void StartableService::onDataStoreChanged(const Variant& event)
{
    const Proxy::Events::PlatformDatastoreChanged changed(event);
    // The trailing dot keeps "services.Clock2.x" from matching the service "Clock".
    const std::string prefix = configRootKey() + ".";
    Variant settings = Variant::makeMap();
    for (const std::string& key : changed.affectedKeys) {
        if (key.compare(0, prefix.size(), prefix) == 0 ||
            key.compare(0, platformSettingsPrefix.size(), platformSettingsPrefix) == 0) {
            // Each matching key maps to true, for example {"services.Clock.interval": true}. Keys
            // of other services are dropped.
            settings.setAt(key, true);
        }
    }
    // The hook runs only when at least one key concerns this service or the platform.
    if (!settings.empty())
        onServiceSettingsChanged(settings);
}

void StartableService::warn(const std::string& message)
{
    std::shared_ptr<Vorn::Log::ILog> log;
    // When the log cannot be looked up, the message goes to stderr instead.
    try {
        log = plugin().serviceLocator().get<Vorn::Log::ILog>();
    } catch (const std::exception&) {
    }
    if (log) {
        log->warning(message);
    } else {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

} // namespace Vorn::Platform
