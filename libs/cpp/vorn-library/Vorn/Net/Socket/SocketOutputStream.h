#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Net::Socket {

class ActiveSocket;

/// Writes straight through to a connected socket. The socket must outlive the stream.
class VORN_API SocketOutputStream : public Vorn::IO::AbstractStream {
public:
    explicit SocketOutputStream(ActiveSocket* socket);
    SocketOutputStream(const SocketOutputStream&) = default;
    SocketOutputStream(SocketOutputStream&&) = default;
    SocketOutputStream& operator=(const SocketOutputStream&) = default;
    SocketOutputStream& operator=(SocketOutputStream&&) = default;
    ~SocketOutputStream() override;

    int capabilities() const override { return Vorn::IO::StreamCapability::Write; }
    /// Bytes passed to write (not those of writeLine).
    int64_t getPosition() override { return static_cast<int64_t>(m_position); }
    /// Sends all bytes; sizes beyond one socket call go out in several.
    uint64_t write(const void* data, uint64_t size) override;
    void flush() override {}
    /// The text and CR LF in one send.
    void writeLine(const std::string& text);
    /// How long one send may wait for room (BlockingOperationTimeoutException after it), below
    /// the socket's own time-out; empty: the socket's own time-out only.
    void setSendTimeout(std::optional<std::chrono::milliseconds> timeout) { m_sendTimeout = timeout; }
    /// Runs every send: it calls `send` (which sends at least a byte, or throws) and returns its count.
    /// Lets the owner of the socket mark the time a send waits for the peer.
    using SendGuard = std::function<int(const std::function<int()>& send)>;
    void setSendGuard(SendGuard guard) { m_sendGuard = std::move(guard); }

private:
    ActiveSocket* m_socket;
    uint64_t m_position = 0;
    std::optional<std::chrono::milliseconds> m_sendTimeout;
    SendGuard m_sendGuard;
};

} // namespace Vorn::Net::Socket
