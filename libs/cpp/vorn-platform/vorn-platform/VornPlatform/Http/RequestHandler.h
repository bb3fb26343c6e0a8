#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <Vorn/Net/HttpServer/IHandler.h>
#include <Vorn/Platform/KeptCall.h>

namespace Vorn::Log {
class ILog;
class RateLimit;
enum class Level : int32_t;
} // namespace Vorn::Log
namespace Vorn::Async {
class Event;
}
namespace Vorn::Async::Threads {
class Manager;
}

namespace VornPlatform::Plugins {
class ServiceProxy;
}

namespace VornPlatform::Http {

/// Hands every request of a server to one plug-in operation: the request line and headers go in
/// the call's parameters, the body and the whole response through two private local sockets the
/// plug-in connects to. The operation's service is looked up for every request, so a server may be
/// opened before its service is registered and reaches a service registered again later. A
/// plug-in that does not connect, take the body or answer in time gets the client a 504; one that
/// is missing, fails, or answers with something that is not an HTTP response a 502. A call the host
/// did not run because it stops (a PHP call still waiting for a worker then) gets the client a 503
/// saying "The server is stopping: the request was not run". Once the head of the plug-in's
/// response has gone to the client, a failure only closes the client's connection (logged at Error
/// with its reason). A response body is read ahead of its client within a budget, so the plug-in's
/// worker is not held at the client's pace; a client that takes none of it while the budget is full
/// is cut off (logged at Warning). A call that fails once the exchange was given up (its client
/// left, or a limit cut it) fails because of that: it is logged at Notice. Each of these
/// per-request records is rate-limited, so a flood of clients writes a few lines a second. The call
/// of an exchange given up is abandoned (Vorn::Async::CallAbandonment): one still waiting for a
/// worker of its plug-in's pool is withdrawn and never runs, one under way may run on for the
/// response limit and its worker is then ended. A response to HEAD, and one with status 1xx, 204 or
/// 304, has no body: none is read from the plug-in and its Content-Length goes to the client as it
/// is.
class RequestHandler : public Vorn::Net::HttpServer::IHandler {
public:
    struct Limits {
        /// How long the plug-in may take to connect to the sockets.
        std::chrono::milliseconds connect{5000};
        /// How long the plug-in may go without progress: to send its response head, to take the
        /// next part of the request body, to send the next part of the response body. A transfer
        /// that keeps moving is never cut.
        std::chrono::milliseconds response{30000};
    };
    /// How long a hand-off still waiting for its plug-in to connect may wait once its server stops:
    /// then its client is answered (a 504) and the call left to the plug-in's own stop.
    static constexpr std::chrono::seconds stopPatience{2};
    /// The service of the operation as registered now; empty when there is none.
    using ServiceLookup = std::function<std::shared_ptr<Plugins::ServiceProxy>()>;

    /// The call runs on a thread of the pool, so the connection's task can wait for the sockets
    /// meanwhile, as `handler`'s owner (who started the server): what the handler opens is theirs.
    /// `service` finds the service `handler` names.
    RequestHandler(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Async::Threads::Manager> threads,
                   ServiceLookup service, Vorn::Platform::KeptCall handler, Limits limits);
    ~RequestHandler() override;

    void handle(Vorn::Net::HttpServer::Context& ctx) override;

private:
    struct Sockets; ///< the request body's socket (none without a body) and the response's
    struct ExchangeEnd;
    struct ResponseEnd;
    struct Call;
    /// A request's records, which a flood of clients could multiply, a few a second at most.
    void logLimited(Vorn::Log::Level level, const std::string& message) const;
    static Sockets openSockets(Vorn::Net::HttpServer::Context& ctx);
    static std::string callParameters(Vorn::Net::HttpServer::Context& ctx, const Sockets& sockets);
    /// Runs the plug-in's call on a thread of the pool. Once the exchange ended without a full
    /// answer (`exchange`), a failure of the call is a consequence (the sockets closed under it),
    /// not the handler's own, and the call is abandoned.
    std::shared_ptr<const Call> startCall(std::shared_ptr<Plugins::ServiceProxy> service, std::string params,
                                          const ExchangeEnd& exchange) const;
    // Each step returns 0 when the hand-off may go on, else the gateway status the client gets
    // (kClientLeft: none, the client has left).
    int awaitConnections(Vorn::Net::HttpServer::Context& ctx, const Sockets& sockets, const Call& call) const;
    int passBody(Vorn::Net::HttpServer::Context& ctx, Sockets& sockets) const;
    /// Once the head is read, a body relayed to the client is read ahead of it within a budget: a
    /// client that takes it slowly does not hold the plug-in, one that takes none of it in time is
    /// cut off.
    int takeResponse(Vorn::Net::HttpServer::Context& ctx, Sockets& sockets,
                     std::shared_ptr<std::atomic<bool>> givenUp) const;

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    ServiceLookup m_service;
    Vorn::Platform::KeptCall m_handler;
    Limits m_limits;
    std::shared_ptr<Vorn::Log::RateLimit> m_logLimit;
};

} // namespace VornPlatform::Http
