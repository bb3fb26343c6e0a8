#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Smtp/Connection.h>
#include <Vorn/Net/Smtp/Server.h>
#include <Vorn/Net/Socket/ActiveSocket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Vorn::Net::Smtp {

namespace {

// A fresh folder only this process's user can enter, so no other local user can read, replace or
// pre-create spooled messages.
std::string makeSpoolFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-smtp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw Vorn::GenericException(
            Vorn::format("SMTP spool folder cannot be created | error=%s", std::strerror(errno)));
    }
    return pattern;
}

} // namespace

Server::Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> taskManager,
               const Vorn::Net::TcpServer::Options& tcpOptions, const Options& options,
               std::shared_ptr<IEmailParser> parser, std::shared_ptr<IEventHandler> handler)
    : Vorn::Net::TcpServer::Server(std::move(log), std::move(taskManager), tcpOptions), m_smtpOptions(options),
      m_parser(std::move(parser)), m_handler(std::move(handler)), m_spoolFolder(makeSpoolFolder())
{
}

Server::~Server() = default;

std::unique_ptr<Vorn::Net::TcpServer::Connection>
Server::onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket)
{
    return std::make_unique<Connection>(std::move(socket), m_tlsContext, m_options, m_smtpOptions, m_parser, m_handler,
                                        m_spoolFolder);
}

} // namespace Vorn::Net::Smtp
