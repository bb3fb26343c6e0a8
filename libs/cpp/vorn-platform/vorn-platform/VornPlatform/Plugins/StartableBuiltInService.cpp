/*
 * Gates a built-in service on a started flag: the constructor routes the three Startable2
 * operations to the public methods, and call() refuses the others until started. The mutex guards
 * only the flag and the config, and the hooks run outside it.
 */
#include <Vorn/Platform/NotStartedException.h>
#include <VornPlatform/Plugins/StartableBuiltInService.h>

namespace VornPlatform::Plugins {

StartableBuiltInService::StartableBuiltInService()
{
    addInterface("Startable2");
    on("startService", [this]() { startService(); });
    on("stopService", [this]() { stopService(); });
    on("getServiceConfig", [this]() { return getServiceConfig(); });
}

StartableBuiltInService::~StartableBuiltInService() = default;

Vorn::Variant StartableBuiltInService::call(const std::string& operation, const std::string& params)
{
    if (!isServiceStarted() && operation != "startService" && operation != "getServiceConfig") {
        throw Vorn::Platform::NotStartedException(reference());
    }
    return Vorn::Platform::Service::call(operation, params);
}

void StartableBuiltInService::startService()
{
    if (isServiceStarted()) {
        return;
    }
    // The flag is set only after the hook returns, so a hook that throws leaves the service
    // stopped, and a later start runs the hook again.
    onStartService();
    std::lock_guard lock(m_startedMutex);
    m_started = true;
}

void StartableBuiltInService::stopService()
{
    {
        std::lock_guard lock(m_startedMutex);
        if (!m_started) {
            return;
        }
        // The flag is cleared before the hook runs, so a repeated stop returns at the check above
        // instead of running onStopService twice.
        m_started = false;
    }
    onStopService();
}

bool StartableBuiltInService::isServiceStarted() const
{
    std::lock_guard lock(m_startedMutex);
    return m_started;
}

Vorn::Platform::StartableServiceConfig StartableBuiltInService::getServiceConfig() const
{
    std::lock_guard lock(m_startedMutex);
    return m_config;
}

} // namespace VornPlatform::Plugins
