#pragma once

#include <Vorn/Platform/IPlugin.h>
#include <VornPlatform/Plugins/PluginAbstract.h>
#include <VornPlatform/Plugins/ServiceCaller.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vorn::Platform {
class Service;
}

namespace VornPlatform::Plugins {

class Manager;

/// The plug-in object the built-in services see: their way to the bus and to the application's
/// service locator.
class PluginBuiltInImpl : public Vorn::Platform::IPlugin {
public:
    static constexpr const char* pluginName = "VORN Platform Built-in Services";

    /// `locator` is the application's service locator: what serviceLocator() gives the services.
    PluginBuiltInImpl(Manager* manager, Vorn::ServiceLocator* locator) : m_caller(manager), m_locator(locator) {}

    Vorn::Platform::IServiceCaller& serviceCaller() override { return m_caller; }
    /// Throws when the plug-in was made without a locator.
    Vorn::ServiceLocator& serviceLocator() override;
    std::string name() const override { return pluginName; }
    std::string description() const override { return pluginName; }

private:
    ServiceCaller m_caller;
    Vorn::ServiceLocator* m_locator;
};

/// The host's own platform services as one plug-in, registered before any other: the manager
/// routes calls to them in-process, and they call other services back through the manager. The
/// table is filled before registration and only read afterwards, so calls need no lock.
class PluginBuiltIn : public PluginAbstract {
public:
    /// The services reach the application's service locator through `locator`; a bus that needs
    /// none (as in tests of single services) may leave it out.
    PluginBuiltIn(Manager* manager, std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<LogFilter> logFilter,
                  Vorn::ServiceLocator* locator = nullptr);
    ~PluginBuiltIn() override;

    /// Binds the service to this plug-in and files it under its reference; a later service with
    /// a reference already filed is not added.
    void addService(std::shared_ptr<Vorn::Platform::Service> service);

    /// The service's envelope; a JSON text result comes back parsed. An unknown reference throws
    /// "Service not found | reference=%s".
    Vorn::Variant call(const std::string& reference, const std::string& operation, const std::string& params) override;
    /// A service's JSON text result is handed on as it is when it is a well-formed success envelope.
    std::string callText(const std::string& reference, const std::string& operation,
                         const std::string& params) override;
    /// Nothing to end: the services go with the plug-in.
    void deinit() override {}
    /// Answers the init reply from the table, services in the order they were added; the quit
    /// event is 0, so unload never waits for this plug-in.
    Vorn::Variant init(const std::string& json) override;

    /// The service filed under the reference; an unknown one throws "Service not found | reference=%s".
    Vorn::Platform::Service& service(const std::string& reference) const;

private:
    PluginBuiltInImpl m_impl;
    std::vector<std::shared_ptr<Vorn::Platform::Service>> m_ordered;
    std::unordered_map<std::string, std::shared_ptr<Vorn::Platform::Service>> m_serviceTable;
};

} // namespace VornPlatform::Plugins
