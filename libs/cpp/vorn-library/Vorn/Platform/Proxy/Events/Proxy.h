#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <Vorn/Events/IManager.h>
#include <Vorn/Platform/Operation.h>
#include <Vorn/Platform/ServiceProxy.h>

namespace Vorn::Platform {
class CallbacksService;
}

namespace Vorn::Platform::Proxy::Events {

/// The host's event manager seen from a plug-in: attaching registers a callback in the plug-in's
/// callbacks service and asks the host to call it on every raise of the name; raising sends the
/// event's JSON to the host, which runs every handler of the system. Typed handlers of the
/// platform's own events (PlatformStateChanged, PlatformDatastoreChanged) receive those types, read
/// and checked from the payload (a payload of another form fails the delivery, the handler is not
/// called); handlers of Proxy::Events::Event receive the payload as it came; a handler of any other
/// type is never called ("Invalid event type"). Holds no lock; must be owned by a std::shared_ptr.
class VORN_API Proxy : public Vorn::Events::IManager, public ServiceProxy {
public:
    /// Reads the payload into its typed event and hands it to the handler; a payload of another form
    /// is the deliverer's mistake, refused as `where`'s invalidOperation error.
    using Factory = std::function<void(const std::function<void(const Vorn::Events::Event&)>& handler,
                                       const Vorn::Variant& payload, const Operation& where)>;

    Proxy(const Proxy&) = default;
    ~Proxy() override;

    std::shared_ptr<CallbacksService> callbacks() const { return m_callbacks; }

    /// Attaches a service operation (of any plug-in) as the handler; no local callback.
    Vorn::Events::Connection on(const std::string& eventName, const Operation& handler);
    using Vorn::Events::IManager::on;
    /// Raises an event given as JSON text among every handler of the system.
    void raise(const std::string& eventName, const std::string& eventJson);
    using Vorn::Events::IManager::raise;

protected:
    Proxy(IServiceCaller& caller, const std::string& reference, std::shared_ptr<CallbacksService> callbacks);

private:
    Vorn::Events::Connection onOn(const std::string& eventName,
                                  std::function<void(const Vorn::Events::Event&)>&& handler, const char* typeName,
                                  Position position) override;
    void onRaise(const std::string& eventName, const Vorn::Events::Event& event) override;

    /// Sends "attachEventHandler" and wraps the answer in a connection owning the callback id.
    Vorn::Events::Connection attach(const std::string& eventName, const Operation& handler, int64_t callbackId);

    std::shared_ptr<CallbacksService> m_callbacks;
    std::unordered_map<std::string, Factory> m_factories;
};

/// The proxy of the host's "PlatformEvents" service.
class VORN_API PlatformEvents : public Proxy {
public:
    PlatformEvents(IServiceCaller& caller, std::shared_ptr<CallbacksService> callbacks);
    ~PlatformEvents() override;
};

/// An attached handler: destroying it detaches it on the host and drops its local callback.
class VORN_API ConnectionImpl : public Vorn::Events::IConnectionImpl {
public:
    ConnectionImpl(std::weak_ptr<Proxy> proxy, const std::string& connectionId, long long callbackId);
    ~ConnectionImpl() override;

private:
    void disconnect();

    std::weak_ptr<Proxy> m_proxy;
    std::string m_connectionId;
    long long m_callbackId = 0;
};

} // namespace Vorn::Platform::Proxy::Events
