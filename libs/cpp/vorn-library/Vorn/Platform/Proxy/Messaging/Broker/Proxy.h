#pragma once

#include <Vorn/Export.h>
#include <Vorn/Platform/ServiceProxy.h>
#include <Vorn/Variant.h>

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Vorn::Platform {
class CallbacksService;
class IServiceCaller;
} // namespace Vorn::Platform

namespace Vorn::Platform::Proxy::Messaging::Broker {

/// A plug-in's handle on the host's messaging service "Messages". Publishing is one synchronous
/// service call on the calling thread. Destroying the proxy breaks every promise still pending,
/// so a waiter wakes with std::future_error (broken_promise) instead of waiting for ever.
class VORN_API Proxy : public ServiceProxy {
public:
    static constexpr const char* serviceReference = "Messages";

    Proxy(IServiceCaller& caller, std::shared_ptr<CallbacksService> callbacks);
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    ~Proxy() override;

    /// Publishes a message on a topic ("Messages" "send"); service errors are thrown.
    void send(const std::string& topic, const Vorn::Variant& params) const;

protected:
    /// A new pending reply under the id; its future is handed to the waiter.
    std::future<Vorn::Variant> addPending(int64_t id);

private:
    std::mutex m_pendingMutex;
    std::shared_ptr<CallbacksService> m_callbacks;
    std::unordered_map<int64_t, std::promise<Vorn::Variant>> m_pending;
};

} // namespace Vorn::Platform::Proxy::Messaging::Broker
