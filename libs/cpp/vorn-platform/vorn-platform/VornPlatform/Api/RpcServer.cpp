#include <Vorn/Net/Socket/ActiveSocket.h>
#include <VornPlatform/Api/Connection.h>
#include <VornPlatform/Api/RpcServer.h>

namespace VornPlatform::Api {

RpcServer::RpcServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                     std::shared_ptr<Plugins::Manager> manager, const Options& options, std::size_t lineBudget)
    : Vorn::Net::TcpServer::Server(std::move(log), std::move(tasks), options), m_apiOptions(options),
      m_manager(std::move(manager)), m_lineBudget(std::make_shared<LineBudget>(lineBudget))
{
}

RpcServer::~RpcServer() = default;

std::unique_ptr<Vorn::Net::TcpServer::Connection>
RpcServer::onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket)
{
    return std::make_unique<Connection>(m_manager, std::move(socket), m_tlsContext, m_apiOptions, m_lineBudget);
}

} // namespace VornPlatform::Api
