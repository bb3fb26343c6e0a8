#pragma once

#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/ServiceCaller.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Variant.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Vorn::Platform {

class CallbacksService;
class Service;

/// The plug-in object of a plug-in shared object: it answers the host's initialisation, keeps
/// the plug-in's services by reference and dispatches the host's calls to them, and owns the
/// service caller and the service locator its services use to reach the platform.
///
/// Life cycle: 1 created -> setConfigured() -> 2 configured -> init() -> 4 initialised ->
/// deinit() -> 8 deinitialised. A member called in a state not allowed for it throws
/// Vorn::InvalidOperationException and changes nothing.
///
/// Thread-safety: call() may run on any number of threads once initialised. deinit() refuses new
/// calls at once and waits for the calls still running before it drops the services, so a host
/// that keeps calling during unload gets errors, never freed objects.
class VORN_API Plugin : public IPlugin, public std::enable_shared_from_this<Plugin> {
public:
    enum State : int32_t {
        Created = 1,
        Configured = 2,
        Initialised = 4,
        Deinitialised = 8,
    };

    Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    ~Plugin() override;

    /// Allowed in every state; the callbacks service takes the name at setConfigured().
    Plugin& setName(const std::string& name);
    Plugin& setDescription(const std::string& description);
    /// Only when created. The init hook runs once, at the start of the first init() that gets
    /// that far; it runs before the platform callback is known.
    Plugin& setOnInit(std::function<void()> hook);
    Plugin& setOnDeinit(std::function<void()> hook);
    /// Only when created: names the callbacks service after the plug-in and adds it.
    Plugin& setConfigured();
    /// Only when configured: files the service under its current reference; a second service
    /// with a taken reference is not filed.
    Plugin& addService(std::shared_ptr<Service> service);

    /// Only when configured. Reads "platformCallback" (hexadecimal text) from the host's init
    /// JSON and answers {"result":0,"data":{name, description, version, quitEvent, services}}.
    /// A failure leaves the plug-in configured, so init can be repeated.
    Variant init(const std::string& json);
    /// Only when initialised. An unknown reference throws GenericException "Unknown service: %s";
    /// the service's exceptions pass through.
    Variant call(const std::string& reference, const std::string& operation, const std::string& params);
    /// Only when initialised. Waits for running calls (other than the caller's own), then drops
    /// the services, clears the locator, runs the deinit hook, releases the callbacks service and
    /// clears the platform callback. An exception of the hook is thrown after all that.
    void deinit();

    int32_t state() const noexcept { return m_state.load(std::memory_order_acquire); }
    std::string name() const override;
    std::string description() const override;
    ServiceCaller& serviceCaller() override { return m_serviceCaller; }
    ServiceLocator& serviceLocator() override { return m_serviceLocator; }
    /// The plug-in's callbacks service; null after deinit().
    std::shared_ptr<CallbacksService> callbacks() const;

private:
    class CallScope;
    class LifecycleStep;

    void requireState(State expected, const char* function, const char* file, int line) const;

    std::unordered_map<std::string, std::shared_ptr<Service>> m_services;
    ServiceCaller m_serviceCaller;
    ServiceLocator m_serviceLocator;
    std::shared_ptr<CallbacksService> m_callbacks;
    std::atomic<int32_t> m_state{Created};
    /// Calls inside call(); deinit() waits for it to drop to the caller's own calls.
    std::atomic<int32_t> m_callsInFlight{0};
    std::string m_name;
    std::string m_description;
    std::function<void()> m_onDeinit;
    std::function<void()> m_onInit;
    /// Serialises the life-cycle steps; held while the hooks run and while deinit() waits.
    std::recursive_mutex m_lifecycleMutex;
    /// Guards name, description and the callbacks pointer, which running calls may read while a
    /// life-cycle step holds the other mutex.
    mutable std::mutex m_membersMutex;
};

} // namespace Vorn::Platform
