#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/Net/Socket/SocketInputStream.h>

namespace Vorn::Net::Socket {
class ActiveSocket;
}

namespace Vorn::Net::HttpClient {

/// The receiving side of a client connection. Shares the socket, so a response body handed to a
/// caller keeps its connection alive until it is released. One thread at a time.
class VORN_API ClientInputStream : public Vorn::IO::AbstractStream {
public:
    explicit ClientInputStream(std::shared_ptr<Vorn::Net::Socket::ActiveSocket> socket);
    ClientInputStream(const ClientInputStream&) = default;
    ClientInputStream(ClientInputStream&&) = default;
    ClientInputStream& operator=(const ClientInputStream&) = default;
    ClientInputStream& operator=(ClientInputStream&&) = default;
    ~ClientInputStream() override;

    int capabilities() const override;
    /// Bytes consumed so far.
    int64_t getPosition() override { return m_input.getPosition(); }
    uint64_t read(void* buffer, uint64_t size) override { return m_input.read(buffer, size); }
    uint64_t peek(void* buffer, uint64_t size) override { return m_input.peek(buffer, size); }
    void flush() override {}
    /// After this point every receive fails with BlockingOperationTimeoutException, however the
    /// bytes trickle in; empty: only the socket's time-out per receive.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { m_input.setDeadline(deadline); }

private:
    std::shared_ptr<Vorn::Net::Socket::ActiveSocket> m_socket;
    Vorn::Net::Socket::SocketInputStream m_input;
};

} // namespace Vorn::Net::HttpClient
