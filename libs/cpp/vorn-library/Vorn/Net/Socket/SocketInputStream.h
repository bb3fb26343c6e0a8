#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Net::Socket {

class ActiveSocket;

/// Reads a connected socket as a stream, through its own receive buffer. `read` and `peek` wait
/// until the asked bytes are there or the peer has closed; a short count means the peer closed.
/// The socket must outlive the stream. One thread at a time.
class VORN_API SocketInputStream : public Vorn::IO::AbstractStream {
public:
    explicit SocketInputStream(ActiveSocket* socket);
    SocketInputStream(const SocketInputStream&) = default;
    SocketInputStream(SocketInputStream&&) = default;
    SocketInputStream& operator=(const SocketInputStream&) = default;
    SocketInputStream& operator=(SocketInputStream&&) = default;
    ~SocketInputStream() override;

    int capabilities() const override;
    /// Bytes consumed by read (not those taken by readLine).
    int64_t getPosition() override { return m_position; }
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    void flush() override {}
    /// The next line without CR LF or LF; "" once the peer has closed (an unterminated rest stays buffered).
    /// A line longer than the line limit throws GenericException "Line is too long | limit=%zu"
    /// (a peer must not make us buffer without end).
    std::string readLine() override;
    void setMaxLineLength(size_t limit) { m_maxLineLength = limit; }
    static constexpr size_t kDefaultMaxLineLength = 65536;
    /// Drops every buffered byte.
    void clear();

    /// A point in time after which every receive fails with BlockingOperationTimeoutException,
    /// however the bytes trickle in; empty: only the socket's own time-out per receive.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { m_deadline = deadline; }
    /// How long one receive may wait for its first byte (BlockingOperationTimeoutException after
    /// it), below the socket's own time-out; empty: the socket's own time-out only.
    void setReceiveTimeout(std::optional<std::chrono::milliseconds> timeout) { m_receiveTimeout = timeout; }
    /// From now on the bytes must keep coming at `bytesPerSecond` on average after `grace`: a receive
    /// past start + grace + (bytes received since) / rate fails with BlockingOperationTimeoutException,
    /// so a peer trickling a large message is bounded as a whole. A rate of 0 ends the rule.
    void setMinimumRate(std::chrono::milliseconds grace, uint64_t bytesPerSecond);
    /// Runs every blocking receive (it calls `receive` and returns its count): a server connection
    /// marks itself waiting on its client there. Empty: receives run as they are.
    using ReceiveGuard = std::function<int(const std::function<int()>& receive)>;
    void setReceiveGuard(ReceiveGuard guard) { m_receiveGuard = std::move(guard); }

private:
    /// One receive appended to the buffer; 0 once the peer has closed.
    int receive();
    size_t buffered() const { return m_buffer.size() - m_head; }

    ActiveSocket* m_socket;
    std::vector<unsigned char> m_buffer; // received bytes; the unconsumed ones start at m_head
    size_t m_head = 0;
    uint64_t m_position = 0;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::optional<std::chrono::milliseconds> m_receiveTimeout;
    uint64_t m_received = 0; // bytes appended to the buffer in all
    uint64_t m_minimumRate = 0;
    uint64_t m_rateStartBytes = 0;
    std::chrono::steady_clock::time_point m_rateDeadline; // before any byte of the rated stretch
    ReceiveGuard m_receiveGuard;
    size_t m_maxLineLength = kDefaultMaxLineLength;
};

} // namespace Vorn::Net::Socket
