#pragma once

#include <VornPlatform/Api/Options.h>
#include <Vorn/Net/TcpServer/Connection.h>

#include <memory>
#include <string>

namespace VornPlatform::Plugins {
class Manager;
}

namespace VornPlatform::Api {

/// One RPC client: sends the greeting, then answers each request line ("reference operation
/// params", LF or CR LF) with one JSON line, strictly in order. Requests that arrive together are
/// still answered one by one. A malformed request or an unknown service gets an error line and
/// the connection goes on; only a line longer than maxLineBytes ends it (after an error line).
class Connection : public Vorn::Net::TcpServer::Connection {
public:
    static constexpr std::size_t maxLineBytes = 16 * 1024 * 1024;
    static constexpr const char* greeting = "{\"version\":\"1.0.0\"}\n";

    Connection(std::shared_ptr<Plugins::Manager> manager, std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
               std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options);
    ~Connection() override;

    /// None: the RPC server writes no log per connection.
    std::shared_ptr<Vorn::Log::LogString> connectionLog() override;

    /// The reply line (without its LF) to one request line (its line end may still be on it).
    static std::string dispatch(Plugins::Manager& manager, const std::string& request);

private:
    void onExecuteProtocol() override;
    void send(const std::string& text);
    /// Answers a line over the limit with an error line; the connection then ends.
    void refuseLongLine();

    const Options& m_options;
    std::shared_ptr<Plugins::Manager> m_manager;
};

} // namespace VornPlatform::Api
