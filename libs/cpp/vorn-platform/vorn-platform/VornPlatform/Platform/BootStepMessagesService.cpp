/*
 * Takes the messaging broker's Service from the app's service locator at start and stops it at
 * most once, also from the destructor.
 */
#include <Vorn/App.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Messaging/Broker/Service/Service.h>
#include <VornPlatform/Platform/BootStepMessagesService.h>

namespace VornPlatform {

BootStepMessagesService::~BootStepMessagesService()
{
    try {
        stop();
    } catch (...) {
    }
}

void BootStepMessagesService::start()
{
    Vorn::ServiceLocator& locator = *Vorn::App::m_singleton->serviceLocator();
    m_service = locator.get<Messaging::Broker::Service::Service>();
    m_service->startService();
}

void BootStepMessagesService::stop()
{
    if (m_service) {
        // Moving the pointer out empties m_service first, so a later stop or the destructor skips
        // the service.
        const auto service = std::move(m_service);
        service->stopService();
    }
}

} // namespace VornPlatform
