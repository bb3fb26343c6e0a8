/*
 * Publishes messages with one synchronous call and keeps one promise per pending id under a mutex;
 * destruction breaks every promise still pending.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Proxy.h>

namespace Vorn::Platform::Proxy::Messaging::Broker {

Proxy::Proxy(IServiceCaller& caller, std::shared_ptr<CallbacksService> callbacks)
    : ServiceProxy(caller, serviceReference), m_callbacks(std::move(callbacks))
{
}

Proxy::~Proxy()
{
    // The promises go with the map; each one without a value breaks its future.
    std::unordered_map<int64_t, std::promise<Vorn::Variant>> pending;
    {
        std::lock_guard lock(m_pendingMutex);
        // Swapped out under the lock; the promises break after it is released.
        pending.swap(m_pending);
    }
}

void Proxy::send(const std::string& topic, const Vorn::Variant& params) const
{
    call("send", Vorn::Json::Object().add("topic", topic).add("params", params).toJson());
}

std::future<Vorn::Variant> Proxy::addPending(int64_t id)
{
    std::lock_guard lock(m_pendingMutex);
    // A duplicate id reuses the entry, whose second get_future throws std::future_error.
    return m_pending[id].get_future();
}

} // namespace Vorn::Platform::Proxy::Messaging::Broker
