#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <VornPlatform/Events/HostEvents.h>
#include <VornPlatform/Events/PlatformEventsService.h>

namespace VornPlatform::Events {

PlatformEventsService::PlatformEventsService(std::shared_ptr<Vorn::Events::IManager> events)
    : m_events(std::move(events))
{
    setReference("PlatformEvents");
    addInterface("EventDispatcher");
    on("attachEventHandler",
       [this](const Vorn::Variant& params) { return Vorn::Json::Object().add("connectionID", attach(params)); });
    on("detachEventHandler", [this](const Vorn::Variant& params) { detach(params); });
    on("raiseEvent", [this](const Vorn::Variant& params) { raise(params); });
}

PlatformEventsService::~PlatformEventsService() = default;

int32_t PlatformEventsService::attach(const Vorn::Variant& params)
{
    const std::string eventName = static_cast<std::string>(params["eventName"]);
    const Vorn::Variant& handler = params["handler"];
    std::string service = static_cast<std::string>(handler["service"]);
    std::string operation = static_cast<std::string>(handler["operation"]);
    const Vorn::Variant* handlerParams = handler.find("params");
    const std::string paramsJson = handlerParams != nullptr ? handlerParams->toJson() : std::string("null");

    Vorn::Platform::IServiceCaller& caller = plugin().serviceCaller();
    std::function<void(const Vorn::Events::Event&)> deliver = [&caller, service = std::move(service),
                                                               operation = std::move(operation),
                                                               paramsJson](const Vorn::Events::Event& event) {
        caller.call(service, operation,
                    Vorn::Json::Object().addJson("event", event.toJson()).addJson("params", paramsJson).toJson());
    };
    Vorn::Events::Connection connection = m_events->on<Vorn::Events::Event>(eventName, std::move(deliver));

    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    const int32_t id = ++m_lastId;
    m_connections.emplace(id, std::move(connection));
    return id;
}

void PlatformEventsService::detach(const Vorn::Variant& params)
{
    const int32_t id = static_cast<int32_t>(static_cast<int>(params["connectionID"]));
    Vorn::Events::Connection dropped;
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    if (const auto found = m_connections.find(id); found != m_connections.end()) {
        dropped = std::move(found->second);
        m_connections.erase(found);
    }
}

void PlatformEventsService::raise(const Vorn::Variant& params)
{
    const std::string eventName = static_cast<std::string>(params["eventName"]);
    const Vorn::Variant& payload = params["event"];
    std::unique_ptr<Vorn::Events::Event> event;
    try {
        event = eventFromBus(eventName, payload);
    } catch (const Vorn::InvalidOperationException& refused) {
        // The caller's payload, not the host, is at fault: nothing was raised.
        throw Vorn::Platform::InvalidOperationException(refused.what(), Vorn::Variant(),
                                                        {reference(), "raiseEvent", ""});
    }
    m_events->raise(eventName, *event);
}

} // namespace VornPlatform::Events
