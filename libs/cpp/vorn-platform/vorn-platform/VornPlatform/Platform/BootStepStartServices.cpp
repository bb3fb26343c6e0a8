#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepStartServices.h>
#include <VornPlatform/Platform/ServiceStartOrder.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

namespace VornPlatform {

BootStepStartServices::~BootStepStartServices()
{
    try {
        stop();
    } catch (...) {
    }
}

void BootStepStartServices::start()
{
    if (!m_manager) {
        m_manager = m_locator->get<Plugins::Manager>();
        m_log = m_locator->get<PlatformLog::PlatformLog>();
    }

    ServiceStartOrder order(m_log, *m_manager);
    for (const auto& service : order.compute()) {
        try {
            if (service->hasInterface("ConditionalStart") && !static_cast<bool>(service->callData("canStart", "{}"))) {
                m_log->debug(Vorn::format("Starting '%s' service skipped", service->reference().c_str()));
                continue;
            }
            if (service->hasInterface("Startable2"))
                service->callData("startService", "{}");
            else
                service->callData("start", "");
            m_started.push_back(service);
        } catch (const std::exception& e) {
            const std::string error = e.what();
            stop();
            throw Vorn::GenericException(Vorn::format("Service failed to start | name=%s | error={%s}",
                                                      service->reference().c_str(), error.c_str()));
        }
    }
}

void BootStepStartServices::stop()
{
    while (!m_started.empty()) {
        const auto service = m_started.back();
        m_started.pop_back();
        if (!service->hasInterface("Startable2"))
            continue;
        try {
            service->callData("stopService", "{}");
        } catch (const std::exception& e) {
            m_log->error(
                Vorn::format("Service failed to stop | name=%s | error=%s", service->reference().c_str(), e.what()));
        }
    }
}

} // namespace VornPlatform
