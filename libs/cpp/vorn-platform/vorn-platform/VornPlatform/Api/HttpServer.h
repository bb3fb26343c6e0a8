#pragma once

#include <VornPlatform/Api/Options.h>

#include <memory>

namespace Vorn::Log {
class ILog;
}
namespace Vorn::Net::HttpServer {
class Context;
class Server;
} // namespace Vorn::Net::HttpServer
namespace Vorn::Tasks {
class IManager;
}
namespace VornPlatform::Plugins {
class Manager;
}

namespace VornPlatform::Api {

class LineBudget;

/// The debug HTTP API: POST /reference/operation with the JSON parameters as the body calls the
/// operation and answers with the reply's "data". Requests a web page could forge are refused: any
/// request with an Origin header (403) and a body that is not application/json (415). Bodies in
/// flight share the RPC API's memory budget (503 past it). Holds no
/// mutable state after start; its owner stops it before releasing it.
class HttpServer {
public:
    /// `budget` bounds the bodies in flight with what their calls cost, shared with the RPC API;
    /// without one the server has one of its own of the RPC API's default size.
    HttpServer(std::shared_ptr<Plugins::Manager> manager, std::shared_ptr<Vorn::Log::ILog> log,
               std::shared_ptr<LineBudget> budget = nullptr);
    ~HttpServer();

    void start(std::shared_ptr<Vorn::Tasks::IManager> tasks, const Options& options);
    /// Stops the server and waits for its connections; does nothing before start.
    void stop();
    /// The port the server listens on.
    int port() const;
    /// The HTTP server itself, for a stop bounded by its owner.
    std::shared_ptr<Vorn::Net::HttpServer::Server> server() const { return m_server; }

    /// Answers one request through the manager; a body that does not fit the budget gets 503.
    static void handle(Plugins::Manager& manager, const std::shared_ptr<LineBudget>& budget,
                       Vorn::Net::HttpServer::Context& ctx);

private:
    std::shared_ptr<Vorn::Net::HttpServer::Server> m_server;
    std::shared_ptr<Plugins::Manager> m_manager;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<LineBudget> m_budget;
};

} // namespace VornPlatform::Api
