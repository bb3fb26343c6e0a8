/*
 * Links a plug-in's event handlers to the host's event service. Attaching a local handler first
 * registers a callback in the callbacks service, then sends "attachEventHandler" with that
 * callback's operation. The returned ConnectionImpl holds both ids and undoes both when it is
 * destroyed. On delivery the callback takes "event" from the params and either reads a typed event
 * through a factory or wraps the raw payload.
 */
#include <Vorn/Exception.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Operation.h>
#include <Vorn/Platform/Proxy/Events/Event.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>
#include <Vorn/Platform/Proxy/Events/Proxy.h>
#include <Vorn/Variant.h>

#include <optional>

namespace Vorn::Platform::Proxy::Events {

namespace {

// The factory is keyed by the type's name, which onOn matches against the handler's typeName. E is
// built through its Variant constructor, which runs its fromJson checks.
template <class E> void addTypedFactory(std::unordered_map<std::string, Proxy::Factory>& factories)
{
    factories.emplace(Vorn::Events::typeNameOf<E>(), [](const std::function<void(const Vorn::Events::Event&)>& handler,
                                                        const Variant& payload, const Operation& where) {
        // E has no default constructor, so optional lets it be built inside the try block and used
        // after it.
        std::optional<E> event;
        try {
            event.emplace(payload);
        } catch (const Vorn::InvalidOperationException& refused) {
            // Only the reading of the payload: what the handler throws goes on as it is.
            throw Vorn::Platform::InvalidOperationException(refused.what(), Variant(), Operation(where));
        }
        handler(*event);
    });
}

} // namespace

Proxy::Proxy(IServiceCaller& caller, const std::string& reference, std::shared_ptr<CallbacksService> callbacks)
    : ServiceProxy(caller, reference), m_callbacks(std::move(callbacks))
{
    // The platform's own events arrive in their typed form, so on<PlatformStateChanged>() works.
    addTypedFactory<PlatformStateChanged>(m_factories);
    addTypedFactory<PlatformDatastoreChanged>(m_factories);
}

Proxy::~Proxy() = default;

Vorn::Events::Connection Proxy::onOn(const std::string& eventName,
                                     std::function<void(const Vorn::Events::Event&)>&& handler, const char* typeName,
                                     Position)
{
    // Without a callbacks service no local callback can be registered, so attaching fails before
    // anything is sent to the host.
    if (!m_callbacks)
        throw GenericException("EventsProxy: Callbacks service is not set", 0);
    // A null typeName or one without a factory leaves this empty, and the handler then gets the
    // raw payload as an Event.
    Factory factory;
    if (typeName != nullptr) {
        if (const auto found = m_factories.find(typeName); found != m_factories.end())
            factory = found->second;
    }
    // where names the callbacks service's operation, so a refused payload is reported as an error
    // of that operation.
    const Operation where{m_callbacks->reference(), CallbacksService::m_operationName, ""};
    const int64_t id = m_callbacks->add(
        [handler = std::move(handler), factory = std::move(factory), where](const Variant& params) -> std::string {
            // The callbacks service has read params as an object; a delivery without its event is
            // the deliverer's mistake.
            const Variant* payload = params.isMap() ? params.find("event") : nullptr;
            if (payload == nullptr) {
                throw Vorn::Platform::InvalidOperationException(
                    "Missing parameter | parameter=event | expected=the event's payload", Variant(), Operation(where));
            }
            if (factory) {
                factory(handler, *payload, where);
            } else {
                handler(Event(*payload));
            }
            return "{}";
        });
    // If the host refuses the attach or its reply cannot be read, the callback just added is
    // removed before the exception goes on.
    try {
        return attach(eventName, m_callbacks->operation(id), id);
    } catch (...) {
        m_callbacks->remove(id);
        throw;
    }
}

// Callback id 0 tells ConnectionImpl that there is no local callback to remove.
Vorn::Events::Connection Proxy::on(const std::string& eventName, const Operation& handler)
{
    return attach(eventName, handler, 0);
}

Vorn::Events::Connection Proxy::attach(const std::string& eventName, const Operation& handler, int64_t callbackId)
{
    const Variant reply = call(
        "attachEventHandler", Json::Object().add("eventName", eventName).addJson("handler", handler.toJson()).toJson());
    const std::string connectionId = static_cast<std::string>(reply["connectionID"]);
    // The connection holds only a weak reference, so it does not keep the proxy alive.
    auto self = std::static_pointer_cast<Proxy>(std::static_pointer_cast<ServiceProxy>(shared_from_this()));
    return Vorn::Events::Connection(std::make_unique<ConnectionImpl>(self, connectionId, callbackId));
}

void Proxy::onRaise(const std::string& eventName, const Vorn::Events::Event& event)
{
    raise(eventName, event.toJson());
}

void Proxy::raise(const std::string& eventName, const std::string& eventJson)
{
    call("raiseEvent", Json::Object().add("eventName", eventName).addJson("event", eventJson).toJson());
}

PlatformEvents::PlatformEvents(IServiceCaller& caller, std::shared_ptr<CallbacksService> callbacks)
    : Proxy(caller, "PlatformEvents", std::move(callbacks))
{
}

PlatformEvents::~PlatformEvents() = default;

ConnectionImpl::ConnectionImpl(std::weak_ptr<Proxy> proxy, const std::string& connectionId, long long callbackId)
    : m_proxy(std::move(proxy)), m_connectionId(connectionId), m_callbackId(callbackId)
{
}

ConnectionImpl::~ConnectionImpl()
{
    try {
        disconnect();
    } catch (...) {
        // Detaching happens in destructors; the host drops the handler with the plug-in anyway.
    }
}

void ConnectionImpl::disconnect()
{
    // The cleanup clears the connection id, so a second call, such as the destructor's after an
    // earlier disconnect, does nothing.
    if (m_connectionId.empty())
        return;
    const std::shared_ptr<Proxy> proxy = m_proxy.lock();
    // The local callback goes whatever the host answers: a failed detach must not leave it for ever.
    struct DropCallback {
        ConnectionImpl& self;
        const std::shared_ptr<Proxy>& proxy;
        ~DropCallback()
        {
            if (self.m_callbackId != 0 && proxy && proxy->callbacks())
                proxy->callbacks()->remove(self.m_callbackId);
            self.m_callbackId = 0;
            self.m_connectionId.clear();
            self.m_proxy.reset();
        }
    } dropCallback{*this, proxy};
    // Once the proxy is destroyed there is nothing to send the detach through, so only the cleanup
    // runs.
    if (proxy)
        proxy->call("detachEventHandler", Json::Object().add("connectionID", m_connectionId).toJson());
}

} // namespace Vorn::Platform::Proxy::Events
