/*
 * Registers a factory for the event manager, so the manager and its lookup of the platform log
 * happen at the first request.
 */
#include <Vorn/Events/Manager.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepEvents.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

namespace VornPlatform {

void BootStepEvents::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    // The lambda holds the locator by reference, so the locator must outlive any use of this
    // factory.
    locator.addFactory<Vorn::Events::IManager>([&locator]() -> std::shared_ptr<Vorn::Events::IManager> {
        return std::make_shared<Vorn::Events::Manager>(locator.get<PlatformLog::PlatformLog>());
    });
}

} // namespace VornPlatform
