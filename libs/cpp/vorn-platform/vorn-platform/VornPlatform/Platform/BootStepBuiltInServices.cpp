/*
 * Starts the tasks service, the message broker service and the messaging client service in that
 * order. Each one joins the started list only once its start has returned, so a stop undoes
 * exactly the services that did start, last one first.
 */
#include <Vorn/App.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Messaging/Broker/Service/Service.h>
#include <VornPlatform/Messaging/Client/Service.h>
#include <VornPlatform/Platform/BootStepBuiltInServices.h>
#include <VornPlatform/Tasks/TasksService.h>

namespace VornPlatform {

BootStepBuiltInServices::~BootStepBuiltInServices()
{
    // A destructor that lets an exception out ends the program, so any failure in stopping is
    // swallowed here.
    try {
        stop();
    } catch (...) {
    }
}

void BootStepBuiltInServices::start()
{
    Vorn::ServiceLocator& locator = *Vorn::App::m_singleton->serviceLocator();
    const std::vector<std::shared_ptr<Plugins::StartableBuiltInService>> services = {
        locator.get<Tasks::TasksService>(), locator.get<Messaging::Broker::Service::Service>(),
        locator.get<Messaging::Client::Service>()};
    for (const auto& service : services) {
        // If a start fails, the services already started are stopped before the error goes on. The
        // failing service is not in the list yet, so it is never stopped.
        try {
            service->startService();
        } catch (...) {
            stop();
            throw;
        }
        m_started.push_back(service);
    }
}

void BootStepBuiltInServices::stop()
{
    while (!m_started.empty()) {
        // The entry leaves the list before its stop runs. If stopService throws, a later stop does
        // not try that service again.
        const auto service = std::move(m_started.back());
        m_started.pop_back();
        service->stopService();
    }
}

} // namespace VornPlatform
