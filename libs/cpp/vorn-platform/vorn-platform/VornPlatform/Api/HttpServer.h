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
class ReplyBudget;

/// The debug HTTP API: POST /reference/operation with the JSON parameters as the body calls the
/// operation and answers with the reply's "data". Requests a web page could forge are refused: any
/// request with an Origin header (403) and a body that is not application/json (415). Bodies in
/// flight share the RPC API's memory budget (503 past it), and so do the replies it holds for its
/// clients (ReplyBudget: 503 with an error envelope when one does not fit). Holds no
/// mutable state after start; its owner stops it before releasing it.
class HttpServer {
public:
    /// `budget` bounds the bodies in flight with what their calls cost, `replies` the replies held
    /// for clients, each shared with the RPC API; without them the server has its own of the RPC
    /// API's default sizes.
    HttpServer(std::shared_ptr<Plugins::Manager> manager, std::shared_ptr<Vorn::Log::ILog> log,
               std::shared_ptr<LineBudget> budget = nullptr, std::shared_ptr<ReplyBudget> replies = nullptr);
    ~HttpServer();

    void start(std::shared_ptr<Vorn::Tasks::IManager> tasks, const Options& options);
    /// Stops the server and waits for its connections; does nothing before start.
    void stop();
    /// The port the server listens on.
    int port() const;
    /// The HTTP server itself, for a stop bounded by its owner.
    std::shared_ptr<Vorn::Net::HttpServer::Server> server() const { return m_server; }

    /// Answers one request through the manager; a body that does not fit the budget gets 503, and
    /// so does a reply that does not fit `replies` (with an error envelope saying so).
    static void handle(Plugins::Manager& manager, const std::shared_ptr<LineBudget>& budget,
                       const std::shared_ptr<ReplyBudget>& replies, Vorn::Net::HttpServer::Context& ctx,
                       const std::shared_ptr<WorkerWaits>& waits = nullptr);

private:
    std::shared_ptr<Vorn::Net::HttpServer::Server> m_server;
    std::shared_ptr<Plugins::Manager> m_manager;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<LineBudget> m_budget;
    std::shared_ptr<ReplyBudget> m_replies;
};

} // namespace VornPlatform::Api
