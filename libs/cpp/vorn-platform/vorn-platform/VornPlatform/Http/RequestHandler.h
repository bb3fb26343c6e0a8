#pragma once

#include <Vorn/Net/HttpServer/IHandler.h>
#include <chrono>
#include <memory>
#include <string>

namespace Vorn::Log {
class ILog;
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
/// plug-in connects to. A plug-in that does not connect in time gets the client a 504, one that
/// fails before connecting a 502; reading its response is bounded as well.
class RequestHandler : public Vorn::Net::HttpServer::IHandler {
public:
    struct Limits {
        /// How long the plug-in may take to connect to the sockets.
        std::chrono::milliseconds connect{5000};
        /// How long the plug-in may take to produce its response.
        std::chrono::milliseconds response{30000};
    };

    /// The call runs on a thread of the pool, so the connection's task can wait for the sockets
    /// meanwhile.
    RequestHandler(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Async::Threads::Manager> threads,
                   std::shared_ptr<Plugins::ServiceProxy> service, std::string operation, Limits limits);
    ~RequestHandler() override;

    void handle(Vorn::Net::HttpServer::Context& ctx) override;

private:
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    std::shared_ptr<Plugins::ServiceProxy> m_service;
    std::string m_operation;
    Limits m_limits;
};

} // namespace VornPlatform::Http
