#pragma once

#include <VornPlatform/Messaging/Client/IClient.h>

#include <memory>

namespace Vorn::Net::Socket {
class TlsContext;
}

namespace VornPlatform::Messaging::Client::ws {

/// The WebSocket transport of a broker connection: one I/O context per connection attempt, run only
/// by the connection's task thread and dropped when the attempt ends (a connection between attempts
/// holds no descriptors); send and close from other threads are posted to it. Plain TCP
/// without a TLS context, TLS (server name, chain and host name checked unless the context turns
/// verification off) with one.
class Client : public IClient {
public:
    Client(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
           const ReconnectSettings& settings, const Vorn::Url& url, Manager* manager,
           const Vorn::Net::Socket::TlsContext* tls);
    ~Client() override;

    void send(const Frame& frame) override;
    void close() override;
    void abort() override;
    size_t queuedBytes() const override;

    struct Impl;

protected:
    void reset() override;
    void connect() override;
    void runIo() override;
    void endAttempt() override;

private:
    std::unique_ptr<Impl> m_impl;
};

class UnsecureClient : public Client {
public:
    UnsecureClient(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                   const ReconnectSettings& settings, const Vorn::Url& url, Manager* manager)
        : Client(std::move(log), std::move(tasks), settings, url, manager, nullptr)
    {
    }
};

class SecureClient : public Client {
public:
    SecureClient(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                 const ReconnectSettings& settings, const Vorn::Url& url, Manager* manager,
                 const Vorn::Net::Socket::TlsContext& tls)
        : Client(std::move(log), std::move(tasks), settings, url, manager, &tls)
    {
    }
};

} // namespace VornPlatform::Messaging::Client::ws
