#pragma once

#include <Vorn/Net/Ftp/Options.h>
#include <Vorn/Net/TcpServer/Server.h>

namespace Vorn {
class TimeSource;
}

namespace Vorn::Net::Ftp {

/// A small upload-only FTP server for plug-ins: one account, one root folder, passive data
/// connections only, explicit TLS (AUTH TLS, PBSZ, PROT). Must be owned by a shared_ptr.
class VORN_API Server : public Vorn::Net::TcpServer::Server {
public:
    /// `time` runs the delay of a failed login (the system's clock unless given).
    Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> taskManager,
           const Vorn::Net::TcpServer::Options& tcpOptions, const Options& options,
           std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~Server() override;

private:
    std::unique_ptr<Vorn::Net::TcpServer::Connection>
    onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket) override;

    Options m_ftpOptions;
    std::shared_ptr<Vorn::TimeSource> m_time;
};

} // namespace Vorn::Net::Ftp
