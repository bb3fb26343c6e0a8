#pragma once

// Command lines of the text protocols (FTP, SMTP) read from a socket through the line buffer, each line
// capped so a peer cannot make the server collect an endless line, and their replies sent with a
// bound. Library-internal.

#include <Vorn/IO/LineBuffer.h>
#include <Vorn/Net/Socket/ActiveSocket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Net::detail {

class LineReader {
public:
    using Line = Vorn::IO::LineBuffer::Line;

    explicit LineReader(Vorn::Net::Socket::ActiveSocket& socket) : m_socket(socket) {}

    /// The next line of at most `maxLength` bytes including its line end. A longer line is
    /// dropped as it arrives and reported as TooLong; None once the peer has closed.
    Line readLine(size_t maxLength)
    {
        m_lines.setMaxLength(maxLength > 0 ? maxLength - 1 : 0);
        for (;;) {
            Line line = m_lines.next();
            if (line.kind != Line::None) {
                return line;
            }
            if (!receive()) {
                return {};
            }
        }
    }

    /// Appends one receive; false once the peer has closed. Past the deadline it fails with
    /// BlockingOperationTimeoutException however the bytes trickle in.
    bool receive()
    {
        m_chunk.clear();
        if (receiveWithinDeadline() == 0) {
            return false;
        }
        m_lines.append(reinterpret_cast<const char*>(m_chunk.data()), m_chunk.size());
        return true;
    }

    /// From `limit` from now on every receive fails with BlockingOperationTimeoutException (bytes
    /// that have already arrived are still taken); 0: only the socket's own time-out, which bounds
    /// each receive alone and so not a peer that sends a byte now and then. The limit runs in real
    /// time, as the socket's waits do.
    void setTimeLimit(std::chrono::milliseconds limit)
    {
        m_deadline = limit.count() > 0 ? std::optional(std::chrono::steady_clock::now() + limit) : std::nullopt;
    }

    /// The received bytes not yet taken.
    std::string_view pending() const { return m_lines.pending(); }
    void consume(size_t count) { m_lines.consume(count); }
    /// Takes `count` received bytes from `at` (an offset into pending()) out of the input; the
    /// bytes around them stay in order.
    void erase(size_t at, size_t count)
    {
        std::string rest(m_lines.pending());
        rest.erase(at, count);
        m_lines.clear();
        m_lines.append(rest.data(), rest.size());
    }
    /// Drops every received byte not yet taken (before a TLS handshake: plain text must not pass
    /// for protected input).
    void clear() { m_lines.clear(); }

    /// Sends the whole text, each write waiting at most `limit` for the peer to take more (and at
    /// most the socket's own time-out): a peer that stops reading cannot hold the sender for good,
    /// even where the socket has no time-out. 0: the socket's time-out alone.
    void send(const std::string& text, std::chrono::milliseconds limit)
    {
        withTimeout(limit, [&] {
            m_socket.sendBlocking(text.data(), static_cast<int>(text.size()));
            return 0;
        });
    }

    /// A last reply before the server closes (a time-out's 421): sent only where the peer can read
    /// it, not into a TLS stream whose handshake has not completed, and waiting briefly at most;
    /// failures are the peer's business.
    void sendFarewell(const std::string& text)
    {
        constexpr std::chrono::milliseconds kFarewellLimit{1000};
        try {
            if (!m_socket.tlsHandshakeUnfinished()) {
                send(text, kFarewellLimit);
            }
        } catch (const std::exception&) {
            // the client's own time-out is what ends it
        }
    }

private:
    // Runs a socket call with the socket's time-out lowered to `limit` (when that is shorter, or
    // the socket has none) and restored afterwards.
    template <class Call> int withTimeout(std::chrono::milliseconds limit, Call&& call)
    {
        const std::chrono::milliseconds own = m_socket.timeout();
        if (limit.count() <= 0 || (own.count() > 0 && own <= limit)) {
            return call();
        }
        m_socket.setTimeout(limit);
        try {
            const int result = call();
            m_socket.setTimeout(own);
            return result;
        } catch (...) {
            m_socket.setTimeout(own);
            throw;
        }
    }

    int receiveWithinDeadline()
    {
        if (!m_deadline) {
            return m_socket.receiveBlocking(m_chunk);
        }
        constexpr std::chrono::milliseconds kPastDeadlineWait{1};
        const auto left =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - std::chrono::steady_clock::now()),
                     kPastDeadlineWait);
        return withTimeout(left, [&] { return m_socket.receiveBlocking(m_chunk); });
    }

    Vorn::Net::Socket::ActiveSocket& m_socket;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    Vorn::IO::LineBuffer m_lines;
    std::vector<unsigned char> m_chunk;
};

} // namespace Vorn::Net::detail
