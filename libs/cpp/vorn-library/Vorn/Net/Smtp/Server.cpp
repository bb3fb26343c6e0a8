#include <Vorn/App.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Smtp/Connection.h>
#include <Vorn/Net/Smtp/Server.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/TimeSource.h>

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

/// The options with the greeting's application taken from the one the server runs in when the
/// owner left it out.
Options withApplicationDefaults(Options options, const Vorn::App* application)
{
    if (application != nullptr) {
        if (options.appName.empty()) {
            options.appName = application->appName();
        }
        if (options.appVersion.empty()) {
            options.appVersion = application->appVersion().toString(false, true, '.', '-');
        }
    }
    return options;
}

} // namespace

Server::Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> taskManager,
               const Vorn::Net::TcpServer::Options& tcpOptions, const Options& options,
               std::shared_ptr<IEmailParser> parser, std::shared_ptr<IEventHandler> handler,
               const Vorn::App* application, std::shared_ptr<Vorn::TimeSource> time)
    : Vorn::Net::TcpServer::Server(std::move(log), std::move(taskManager), tcpOptions),
      m_smtpOptions(withApplicationDefaults(options, application)), m_parser(std::move(parser)),
      m_handler(std::move(handler)), m_spoolFolder(makeSpoolFolder()),
      m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

Server::~Server()
{
    // A server never started (or not stopped before its end) still has its folder.
    onStopped();
}

std::string Server::spoolFolder() const
{
    std::lock_guard lock(m_spoolFolderMutex);
    return m_spoolFolder;
}

std::unique_ptr<Vorn::Net::TcpServer::Connection>
Server::onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket)
{
    std::string folder;
    {
        std::lock_guard lock(m_spoolFolderMutex);
        // A fresh name after a stop: the old one is free again, and someone else may hold it now.
        if (m_spoolFolder.empty()) {
            m_spoolFolder = makeSpoolFolder();
        }
        folder = m_spoolFolder;
    }
    return std::make_unique<Connection>(std::move(socket), m_tlsContext, m_options, m_smtpOptions, m_parser, m_handler,
                                        folder, m_time);
}

void Server::onStopped()
{
    // Every connection is gone, and each removed the spool files it never handed over. What is
    // left belongs to the handlers (mail answered "250 OK" and kept for later): the folder goes
    // only when they left it empty.
    std::lock_guard lock(m_spoolFolderMutex);
    if (!m_spoolFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_spoolFolder, ignored);
        m_spoolFolder.clear();
    }
}

} // namespace Vorn::Net::Smtp
