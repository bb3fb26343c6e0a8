#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/Service.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Vorn::Events {
class IManager;
}

namespace VornPlatform::Events {

/// "PlatformEvents" on the bus: plug-ins attach service operations as handlers of the host's
/// named events (called with {"event": E, "params": P} on the raising thread), detach them by
/// id, and raise events of their own among every handler of the system. A raise under a name the
/// host raises itself carries that event's form and reaches the handlers as the host's own event,
/// or is refused (eventFromBus). Ids start at 1 and are never reused. Thread-safe.
///
/// A handler costs every raise of its name a call, and stays until detached: at most maxHandlers
/// are attached at once, each with names of at most maxNameBytes and params of at most
/// maxParamsBytes of JSON; an attach beyond is refused naming the bound. A handler holds its
/// attacher's share of the budget (Vorn::Platform::Budget) and runs as that caller: what its calls
/// open counts against the attacher's share, not the raiser's.
class PlatformEventsService : public Vorn::Platform::Service {
public:
    static constexpr size_t maxHandlers = 1000;
    static constexpr size_t maxNameBytes = 1024;
    static constexpr size_t maxParamsBytes = 65536;

    explicit PlatformEventsService(std::shared_ptr<Vorn::Events::IManager> events);
    ~PlatformEventsService() override;

private:
    int32_t attach(const Vorn::Platform::Params& params);
    void detach(int32_t id);
    void raise(const std::string& eventName, const Vorn::Variant& payload);

    struct Attached {
        Vorn::Events::Connection connection;
        Vorn::Platform::Budget::Share share;
    };

    std::shared_ptr<Vorn::Events::IManager> m_events;
    const std::shared_ptr<Vorn::Platform::Budget> m_handlers;
    std::mutex m_connectionsMutex;
    std::map<int32_t, Attached> m_connections;
    int32_t m_lastId = 0;
};

} // namespace VornPlatform::Events
