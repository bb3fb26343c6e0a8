#pragma once

#include <Vorn/Platform/Proxy/Messaging/Broker/IClientInfoReceiver.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::Messaging::Broker {

/// Tells the client-info receivers which clients said hello and which left. A hello that a
/// receiver failed is announced again later, to all receivers in one pass however many failed (so
/// announcements cannot multiply), each attempt a retry step later than the one before, up to a
/// bound. The receivers are added before the core starts; the announcements run without the core's
/// lock.
class ClientAnnouncer {
public:
    using ClientInfo = Vorn::Platform::Proxy::Messaging::Broker::ClientInfo;
    using IClientInfoReceiver = Vorn::Platform::Proxy::Messaging::Broker::IClientInfoReceiver;
    using Receivers = std::vector<std::shared_ptr<IClientInfoReceiver>>;

    ClientAnnouncer(std::shared_ptr<Vorn::Log::ILog> log, int64_t maxRetries, int64_t retryStep);

    void addReceiver(std::shared_ptr<IClientInfoReceiver> receiver) { m_receivers.push_back(std::move(receiver)); }
    const Receivers& receivers() const { return m_receivers; }

    /// How long after the hello the attempt is due (attempt 0 at once).
    std::chrono::milliseconds delayOf(int64_t attempt) const;
    /// Announces the hello; true when a receiver failed and another attempt is due.
    bool announceHello(const Receivers& receivers, const ClientInfo& info, int64_t attempt) const;
    void announceDisconnected(const Receivers& receivers, const std::string& clientId) const;

private:
    std::shared_ptr<Vorn::Log::ILog> m_log;
    int64_t m_maxRetries;
    int64_t m_retryStep;
    Receivers m_receivers;
};

} // namespace VornPlatform::Messaging::Broker
