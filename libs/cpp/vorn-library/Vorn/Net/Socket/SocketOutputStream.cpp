/*
 * Sends written bytes straight to the socket in pieces of at most INT_MAX, optionally under a
 * shorter send time-out and through a send guard.
 */
#include <algorithm>
#include <climits>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketOutputStream.h>

namespace Vorn::Net::Socket {

SocketOutputStream::SocketOutputStream(ActiveSocket* socket) : m_socket(socket) {}

SocketOutputStream::~SocketOutputStream() = default;

uint64_t SocketOutputStream::write(const void* data, uint64_t size)
{
    // The socket takes int lengths: a larger write goes in pieces instead of being cut short.
    const std::chrono::milliseconds own = m_socket->timeout();
    if (m_sendTimeout) {
        // A positive socket time-out and the send limit give the shorter of the two; otherwise the
        // send limit alone applies. RestoreTimeout puts the old value back however write leaves,
        // including by exception.
        m_socket->setTimeout(own.count() > 0 ? std::min(own, *m_sendTimeout) : *m_sendTimeout);
    }
    struct RestoreTimeout {
        ActiveSocket* socket;
        bool changed;
        std::chrono::milliseconds own;
        ~RestoreTimeout()
        {
            if (changed) {
                socket->setTimeout(own);
            }
        }
    } restore{m_socket, m_sendTimeout.has_value(), own};
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t left = size;
    while (left > 0) {
        int piece = static_cast<int>(std::min<uint64_t>(left, INT_MAX));
        if (m_sendGuard) {
            // Through the guard, sendSome may send only part of the piece; the loop advances by
            // the returned count and sends the rest on the next round.
            piece = m_sendGuard([&] { return m_socket->sendSome(bytes, piece); });
        } else {
            m_socket->sendBlocking(bytes, piece);
        }
        bytes += piece;
        left -= static_cast<uint64_t>(piece);
    }
    m_position += size;
    return size;
}

void SocketOutputStream::writeLine(const std::string& text)
{
    const std::string line = text + "\r\n";
    write(line.data(), line.size());
    // Takes back what write added, so the bytes of writeLine stay out of getPosition.
    m_position -= line.size();
}

} // namespace Vorn::Net::Socket
