#pragma once

#include <VornPlatform/Plugins/StartableBuiltInService.h>

#include <memory>
#include <mutex>

namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class Manager;
}

namespace VornPlatform::Messaging::Client {

class Manager;

/// The platform service "MessagingClient": plug-ins subscribe to topics of any broker given by
/// URL (a service operation of theirs is called with every message), unsubscribe, and say hello.
/// The calls return once the request is queued; the client manager, made at start, does the rest.
class Service : public Plugins::StartableBuiltInService {
public:
    static constexpr const char* serviceReference = "MessagingClient";
    static constexpr const char* connectionQueue = "messagingClientConnections";

    /// `verifyPeer` false accepts any broker certificate (a Warning says so at start).
    Service(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::Manager> tasks, bool verifyPeer = true);
    ~Service() override;

protected:
    void onStartService() override;
    void onStopService() override;

private:
    std::shared_ptr<Manager> manager() const;

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::Manager> m_tasks;
    bool m_verifyPeer;
    mutable std::mutex m_mutex;
    std::shared_ptr<Manager> m_manager;
};

} // namespace VornPlatform::Messaging::Client
