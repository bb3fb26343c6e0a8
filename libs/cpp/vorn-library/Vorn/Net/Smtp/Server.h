#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <Vorn/Net/Smtp/Options.h>
#include <Vorn/Net/TcpServer/Server.h>

namespace Vorn {
class App;
class TimeSource;
} // namespace Vorn

namespace Vorn::Net::Smtp {

class IEmailParser;
class IEventHandler;

/// Receives mail for a plug-in: the receiving side of SMTP (no relay, no authentication, STARTTLS
/// when the TCP security is StartTLS), each message spooled into a private folder (0700, files
/// 0600), parsed by the plug-in's parser and handed to its handler. Must be owned by a shared_ptr.
class VORN_API Server : public Vorn::Net::TcpServer::Server {
public:
    /// `application` is the one the server runs in: its name and version name the greeting where
    /// the options leave them out. `time` (the system's clocks when none) stamps each message's
    /// arrival.
    Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> taskManager,
           const Vorn::Net::TcpServer::Options& tcpOptions, const Options& options,
           std::shared_ptr<IEmailParser> parser, std::shared_ptr<IEventHandler> handler,
           const Vorn::App* application = nullptr, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~Server() override;

    /// The folder the messages are spooled into; empty once the server stops (a later start spools
    /// into a new one). The stop removes the files never handed to the handler, and the folder
    /// when the handler kept none there: a message handed over is the handler's.
    std::string spoolFolder() const;

private:
    std::unique_ptr<Vorn::Net::TcpServer::Connection>
    onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket) override;
    void onStopped() override;

    Options m_smtpOptions;
    std::shared_ptr<IEmailParser> m_parser;
    std::shared_ptr<IEventHandler> m_handler;
    mutable std::mutex m_spoolFolderMutex;
    std::string m_spoolFolder;
    const std::shared_ptr<Vorn::TimeSource> m_time;
};

} // namespace Vorn::Net::Smtp
