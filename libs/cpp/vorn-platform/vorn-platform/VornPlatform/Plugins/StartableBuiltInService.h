#pragma once

#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/StartableServiceConfig.h>

#include <mutex>

namespace VornPlatform::Plugins {

/// A built-in service the host starts and stops ("Startable2": "startService", "stopService",
/// "getServiceConfig"). Until started, and after its stop, every other operation is refused with
/// NotStartedException. A start whose hook throws leaves the service stopped. Thread-safe.
class StartableBuiltInService : public Vorn::Platform::Service {
public:
    StartableBuiltInService();
    ~StartableBuiltInService() override;

    Vorn::Variant call(const std::string& operation, const std::string& params) override;

    void startService();
    void stopService();
    bool isServiceStarted() const;
    Vorn::Platform::StartableServiceConfig getServiceConfig() const;

protected:
    virtual void onStartService() {}
    virtual void onStopService() {}
    /// The start-order constraints, filled by the derived constructor.
    Vorn::Platform::StartableServiceConfig& serviceConfig() { return m_config; }

private:
    mutable std::mutex m_startedMutex;
    bool m_started = false;
    Vorn::Platform::StartableServiceConfig m_config;
};

} // namespace VornPlatform::Plugins
