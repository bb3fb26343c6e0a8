/*
 * Buffers a socket's bytes so that read, peek and readLine can take any amount. receive is the
 * only place that talks to the socket: before each call it folds the deadline, the per-receive
 * limit and the minimum-rate rule into one time limit, lends that limit to the socket for the
 * call, and restores the socket's own time-out afterwards.
 */
#include <algorithm>
#include <cstring>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/SocketInputStream.h>

namespace Vorn::Net::Socket {

namespace {

// Compaction moves the unconsumed bytes to the front only when more than this many consumed bytes
// lie before them and those consumed bytes are over half the buffer: head 70000 in a buffer of
// 100000 is compacted, head 40000 is not.
constexpr size_t kCompactAbove = 65536;
constexpr std::chrono::milliseconds kPastDeadlineWait{1};

} // namespace

SocketInputStream::SocketInputStream(ActiveSocket* socket) : m_socket(socket) {}

SocketInputStream::~SocketInputStream() = default;

int SocketInputStream::capabilities() const
{
    return Vorn::IO::StreamCapability::Read | Vorn::IO::StreamCapability::Peek;
}

int SocketInputStream::receive()
{
    // Consumed bytes are dropped in bulk, not on every read, so many small reads stay linear.
    if (m_head == m_buffer.size()) {
        m_buffer.clear();
        m_head = 0;
    } else if (m_head > kCompactAbove && m_head * 2 > m_buffer.size()) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    std::optional<std::chrono::milliseconds> limit = m_receiveTimeout;
    std::optional<std::chrono::steady_clock::time_point> deadline = m_deadline;
    if (m_minimumRate > 0) {
        // Each byte received since setMinimumRate buys 1000/rate ms past the end of the grace; at
        // 1000 bytes per second, 5000 bytes received push the deadline 5 s beyond it.
        const auto earned = std::chrono::milliseconds((m_received - m_rateStartBytes) * 1000 / m_minimumRate);
        const auto byRate = m_rateDeadline + earned;
        deadline = deadline ? std::min(*deadline, byRate) : byRate;
    }
    if (deadline) {
        // Past the deadline, bytes that have already arrived are still taken (a client that
        // waited for a worker sent its request in time); only waiting for more is over.
        const auto left =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()),
                     kPastDeadlineWait);
        limit = limit ? std::min(*limit, left) : left;
    }
    const auto receiveOnce = [&] {
        if (!limit) {
            return m_socket->receiveBlocking(m_buffer);
        }
        const std::chrono::milliseconds own = m_socket->timeout();
        // An own time-out that is not positive is replaced by the limit; otherwise the shorter of
        // the two wins, and the old value is put back on success and on exception alike.
        m_socket->setTimeout(own.count() > 0 ? std::min(own, *limit) : *limit);
        try {
            const int count = m_socket->receiveBlocking(m_buffer);
            m_socket->setTimeout(own);
            return count;
        } catch (...) {
            m_socket->setTimeout(own);
            throw;
        }
    };
    const int count = m_receiveGuard ? m_receiveGuard(receiveOnce) : receiveOnce();
    m_received += static_cast<uint64_t>(count);
    return count;
}

void SocketInputStream::setMinimumRate(std::chrono::milliseconds grace, uint64_t bytesPerSecond)
{
    m_minimumRate = bytesPerSecond;
    m_rateStartBytes = m_received;
    m_rateDeadline = std::chrono::steady_clock::now() + grace;
}

uint64_t SocketInputStream::peek(void* buffer, uint64_t size)
{
    while (buffered() < size) {
        if (receive() == 0) {
            break;
        }
    }
    // Copies without consuming; read then advances m_head by the same count.
    const uint64_t count = std::min<uint64_t>(size, buffered());
    if (count > 0) {
        std::memcpy(buffer, m_buffer.data() + m_head, count);
    }
    return count;
}

uint64_t SocketInputStream::read(void* buffer, uint64_t size)
{
    // Taken straight from the buffer without calling receive, so no time-out is set up for a byte
    // that is already there.
    if (size == 1 && buffered() > 0) { // the HTTP reader's byte-by-byte path
        *static_cast<unsigned char*>(buffer) = m_buffer[m_head++];
        ++m_position;
        return 1;
    }
    const uint64_t count = peek(buffer, size);
    m_head += count;
    m_position += count;
    return count;
}

std::string SocketInputStream::readLine()
{
    size_t searched = m_head;
    for (;;) {
        auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(searched);
        auto lf = std::find(begin, m_buffer.end(), '\n');
        if (lf != m_buffer.end()) {
            const size_t end = static_cast<size_t>(lf - m_buffer.begin());
            size_t lineEnd = end;
            // The CR is dropped only when it lies inside this line, never when it sits before
            // m_head.
            if (lineEnd > m_head && m_buffer[lineEnd - 1] == '\r') {
                --lineEnd;
            }
            std::string line(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_head),
                             m_buffer.begin() + static_cast<std::ptrdiff_t>(lineEnd));
            m_head = end + 1;
            return line;
        }
        const size_t scanned = m_buffer.size() - m_head;
        // Checked against the bytes already scanned without finding an LF, before asking the
        // socket for more.
        if (scanned > m_maxLineLength) {
            throw GenericException(format("Line is too long | limit=%zu", m_maxLineLength));
        }
        if (receive() == 0) {
            return std::string();
        }
        searched = m_head + scanned; // receive may have moved the bytes to the front
    }
}

// Leaves m_position as it is, so getPosition keeps counting past the dropped bytes.
void SocketInputStream::clear()
{
    m_buffer.clear();
    m_head = 0;
}

} // namespace Vorn::Net::Socket
