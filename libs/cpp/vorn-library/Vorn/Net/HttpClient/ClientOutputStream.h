#pragma once

#include <memory>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Net::Socket {
class ActiveSocket;
}

namespace Vorn::Net::HttpClient {

/// The sending side of a client connection: every write goes out with the socket's blocking send.
/// Shares the socket. One thread at a time.
class VORN_API ClientOutputStream : public Vorn::IO::AbstractStream {
public:
    explicit ClientOutputStream(std::shared_ptr<Vorn::Net::Socket::ActiveSocket> socket);
    ClientOutputStream(const ClientOutputStream&) = default;
    ClientOutputStream(ClientOutputStream&&) = default;
    ClientOutputStream& operator=(const ClientOutputStream&) = default;
    ClientOutputStream& operator=(ClientOutputStream&&) = default;
    ~ClientOutputStream() override;

    int capabilities() const override { return Vorn::IO::StreamCapability::Write; }
    /// Bytes written so far.
    int64_t getPosition() override { return m_position; }
    uint64_t write(const void* data, uint64_t size) override;
    void flush() override {}

private:
    std::shared_ptr<Vorn::Net::Socket::ActiveSocket> m_socket;
    int64_t m_position = 0;
};

} // namespace Vorn::Net::HttpClient
