#pragma once

#include <VornPlatform/Plugins/StartableBuiltInService.h>

#include <cstddef>
#include <memory>
#include <mutex>

namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class Manager;
}

namespace Vorn {
class Url;
}

namespace VornPlatform::Messaging::Client {

class Manager;
struct Request;

/// The platform service "MessagingClient": plug-ins subscribe to topics of any broker given by
/// URL (a service operation of theirs is called with every message), unsubscribe, and say hello.
/// The calls return once the request is queued; the client manager, made at start, does the rest.
class Service : public Plugins::StartableBuiltInService {
public:
    static constexpr const char* serviceReference = "MessagingClient";
    static constexpr const char* connectionQueue = "messagingClientConnections";

    /// Broker URLs callers may have connections to at once.
    static constexpr size_t defaultMaxConnections = 256;
    /// The longest texts a connection keeps for its callers, in bytes: a topic; a callback's service
    /// or operation, a client's id, version or name, or one supported command; a broker URL; the list
    /// of supported commands as JSON; a filter or a hello's additional information as JSON.
    static constexpr size_t maxTopicBytes = 1024;
    static constexpr size_t maxNameBytes = 1024;
    static constexpr size_t maxUrlBytes = 2048;
    static constexpr size_t maxListBytes = 4096;
    static constexpr size_t maxJsonBytes = 4096;

    /// `verifyPeer` false accepts any broker certificate (a Warning says so at start). A request
    /// that needs a connection to a new URL while `maxConnections` are open is refused.
    Service(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::Manager> tasks, bool verifyPeer = true,
            size_t maxConnections = defaultMaxConnections);
    ~Service() override;

protected:
    void onStartService() override;
    void onStopService() override;

private:
    std::shared_ptr<Manager> manager() const;
    /// Hands the request to the manager, for the calling thread's caller; a new URL, or a place on
    /// one, beyond the caller's part of its bound is the caller's mistake.
    void queue(const Vorn::Url& url, std::shared_ptr<Request> request, const char* operation);

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::Manager> m_tasks;
    bool m_verifyPeer;
    size_t m_maxConnections;
    mutable std::mutex m_mutex;
    std::shared_ptr<Manager> m_manager;
};

} // namespace VornPlatform::Messaging::Client
