/*
 * Serves the host's event manager on the bus as "PlatformEvents": the constructor registers three
 * operations whose parameters are checked before attach, detach or raise runs. attach takes a
 * place in the handler budget, wraps the handler's service call in a delivery function, connects
 * it to the event manager and keeps the connection and the place under a new id. detach releases
 * that pair by id. raise turns the payload into an event with eventFromBus and passes it to the
 * event manager, which calls every delivery function attached under that name.
 */
#include <Vorn/Events/Event.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/KeptCall.h>
#include <VornPlatform/Events/HostEvents.h>
#include <VornPlatform/Events/PlatformEventsService.h>

#include <memory>
#include <string>
#include <string_view>

namespace VornPlatform::Events {

PlatformEventsService::PlatformEventsService(std::shared_ptr<Vorn::Events::IManager> events)
    : m_events(std::move(events)),
      m_handlers(Vorn::Platform::Budget::create(
          {"event handlers are attached", "detachEventHandler frees one", "handlers", maxHandlers, 0}))
{
    setReference("PlatformEvents");
    addInterface("EventDispatcher");
    using Vorn::Platform::Param;
    on("attachEventHandler",
       {Param::text("eventName").takingScalars().atMostBytes(maxNameBytes),
        Param::object("handler", {Param::text("service").takingScalars().atMostBytes(maxNameBytes),
                                  Param::text("operation").takingScalars().atMostBytes(maxNameBytes),
                                  Param::value("params").optional(Vorn::Variant()).atMostBytes(maxParamsBytes)})},
       [this](const Vorn::Platform::Params& params) {
           // The caller gets {"connectionID": id}, the key detachEventHandler takes back.
           return Vorn::Json::Object().add("connectionID", attach(params));
       });
    // The events proxy sends the id as a JSON string.
    on("detachEventHandler", {Param::integerOf<int32_t>("connectionID").takingText()},
       [this](const Vorn::Platform::Params& params) { detach(params.integerAs<int32_t>("connectionID")); });
    // A null "event" arrives as an empty Variant, so eventFromBus sees no payload rather than a
    // type error.
    on("raiseEvent", {Param::text("eventName").takingScalars(), Param::value("event").nullAs(Vorn::Variant())},
       [this](const Vorn::Platform::Params& params) { raise(params.text("eventName"), params.value("event")); });
}

PlatformEventsService::~PlatformEventsService() = default;

int32_t PlatformEventsService::attach(const Vorn::Platform::Params& params)
{
    const std::string eventName = params.text("eventName");
    const Vorn::Platform::Params handler = params.object("handler");
    std::string service = handler.text("service");
    std::string operation = handler.text("operation");
    // The params are written as JSON once here, so every delivery splices in the same text and
    // does not serialize them again.
    const std::string paramsJson = handler.value("params").toJson();
    const Vorn::Platform::Operation where{reference(), "attachEventHandler", ""};
    // Taken before the event manager connects it, under its own lock, not this one.
    Vorn::Platform::Budget::Share share = m_handlers->take(where);
    Vorn::Platform::IServiceCaller& caller = plugin().serviceCaller();
    // The handler runs as its attacher, whoever raises the event. The event's JSON is written once for
    // all its handlers; each handler's call is that text with its params around it, its reply dropped.
    std::function<void(const Vorn::Events::Event&)> deliver =
        [&caller,
         handlerCall =
             Vorn::Platform::KeptCall(std::move(service), std::move(operation), Vorn::Platform::Caller::current()),
         paramsJson](const Vorn::Events::Event& event) {
            // The event's JSON is shared and written once per raise, however many handlers receive
            // it.
            const std::shared_ptr<const std::string> eventJson = Vorn::Events::raisedJson(event);
            constexpr std::string_view head = "{\"event\":";
            constexpr std::string_view middle = ",\"params\":";
            std::string handlerParams;
            // The size is exact: a 20-byte event and params "{}" give 9 + 20 + 10 + 2 + 1 = 42
            // bytes, so no append reallocates.
            handlerParams.reserve(head.size() + eventJson->size() + middle.size() + paramsJson.size() + 1);
            handlerParams.append(head).append(*eventJson).append(middle).append(paramsJson).push_back('}');
            handlerCall.callDroppingReply(caller, handlerParams);
        };
    // Once connected, the handler can already receive raises, even before its id below is issued.
    Vorn::Events::Connection connection = m_events->on<Vorn::Events::Event>(eventName, std::move(deliver));

    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    // The pre-increment makes the first id 1.
    const int32_t id = ++m_lastId;
    m_connections.emplace(id, Attached{std::move(connection), std::move(share)});
    return id;
}

void PlatformEventsService::detach(int32_t id)
{
    // Declared before the lock, so it is destroyed after the lock: the connection and the budget
    // place are released outside m_connectionsMutex. An unknown id changes nothing.
    Attached dropped;
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    if (const auto found = m_connections.find(id); found != m_connections.end()) {
        dropped = std::move(found->second);
        m_connections.erase(found);
    }
}

void PlatformEventsService::raise(const std::string& eventName, const Vorn::Variant& payload)
{
    std::unique_ptr<Vorn::Events::Event> event;
    try {
        event = eventFromBus(eventName, payload);
    } catch (const Vorn::InvalidOperationException& refused) {
        // The caller's payload, not the host, is at fault: nothing was raised.
        throw Vorn::Platform::InvalidOperationException(refused.what(), Vorn::Variant(),
                                                        {reference(), "raiseEvent", ""});
    }
    // This is reached only if eventFromBus accepted the payload.
    m_events->raise(eventName, *event);
}

} // namespace VornPlatform::Events
