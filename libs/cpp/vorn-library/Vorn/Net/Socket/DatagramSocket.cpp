/*
 * Wraps a non-blocking IPv4 UDP descriptor. bind creates and binds it, and only then is m_fd set,
 * so all other calls act on a bound socket. close, which the destructor also runs, releases it,
 * and an m_fd of -1 marks the socket closed. receiveFrom and sendTo never wait: each returns 0
 * when nothing waits or there is no room. sendToBlocking builds a bounded wait on top by polling
 * for writability between attempts.
 */
#include <Vorn/Net/Socket/DatagramSocket.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Win32Exception.h>

namespace Vorn::Net::Socket {

namespace {

// The largest IPv4 UDP payload is 65535 less the 20-byte IP header and the 8-byte UDP header. Each
// receive reserves this much, so no datagram is cut short.
constexpr int kMaxUdpMessage = 65507;
constexpr int kNotASocket = 10038;
// Milliseconds for each poll wait in sendToBlocking. A wait that sees no readiness for this long
// throws.
constexpr int kSendWaitMs = 20000;
constexpr uint32_t kWindowsTimeout = 1460;

} // namespace

DatagramSocket::~DatagramSocket()
{
    // Releases the descriptor even when the owner never called close(). On an already closed
    // socket this does nothing.
    close();
}

void DatagramSocket::bind(int port, const std::string& address)
{
    if (opened()) {
        throw SocketException("bind: The socket is already used");
    }
    // The descriptor is non-blocking, so every later recvfrom and sendto returns at once.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        throw WinsockException::fromErrno(errno);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // The address stays ANY when `address` is empty. A failed parse or bind closes the descriptor
    // before throwing, so m_fd stays -1.
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        ::close(fd);
        throw WinsockException(10022);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int err = errno;
        ::close(fd);
        throw WinsockException::fromErrno(err);
    }
    m_fd = fd;
    m_maxMessageSize = kMaxUdpMessage;
}

void DatagramSocket::enableBroadcast(bool on)
{
    const int value = on ? 1 : 0;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) {
        throw WinsockException::fromErrno(errno);
    }
}

void DatagramSocket::shutdown(bool first, bool second)
{
    if (!opened()) {
        return;
    }
    // For example, (true, false) gives SHUT_RD, while both (false, true) and (false, false) give
    // SHUT_WR.
    const int how = (first && second) ? SHUT_RDWR : first ? SHUT_RD : SHUT_WR;
    if (::shutdown(m_fd, how) != 0 && errno != ENOTCONN) {
        // An unconnected datagram socket reports ENOTCONN yet is shut down all the same.
        throw WinsockException::fromErrno(errno);
    }
}

int DatagramSocket::receiveFrom(std::vector<unsigned char>& buffer, unsigned long& ip, int& port)
{
    if (!opened()) {
        throw WinsockException(kNotASocket);
    }
    int waiting = 0;
    if (::ioctl(m_fd, FIONREAD, &waiting) != 0) {
        throw WinsockException::fromErrno(errno);
    }
    pollfd pfd{m_fd, POLLIN, 0};
    if (waiting == 0 && (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN))) {
        return 0; // FIONREAD is 0 for an empty datagram too; poll tells them apart
    }
    const size_t before = buffer.size();
    // The buffer grows by the full maximum before recvfrom. It is then cut back to the bytes
    // received, or to its old size on failure, so earlier contents stay in front.
    buffer.resize(before + static_cast<size_t>(m_maxMessageSize));
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got =
        ::recvfrom(m_fd, buffer.data() + before, m_maxMessageSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
        const int err = errno;
        buffer.resize(before);
        if (err == EAGAIN || err == EWOULDBLOCK) {
            return 0;
        }
        throw WinsockException::fromErrno(err);
    }
    buffer.resize(before + static_cast<size_t>(got));
    // Converts the sender's address and port to host order, the same form sendTo takes.
    ip = ntohl(from.sin_addr.s_addr);
    port = ntohs(from.sin_port);
    return static_cast<int>(got);
}

int DatagramSocket::sendTo(const void* data, int length, unsigned long ip, int port)
{
    if (!opened()) {
        throw WinsockException(kNotASocket);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(static_cast<uint32_t>(ip));
    const ssize_t sent =
        ::sendto(m_fd, data, static_cast<size_t>(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        throw WinsockException::fromErrno(errno);
    }
    return static_cast<int>(sent);
}

void DatagramSocket::sendToBlocking(const void* data, int length, unsigned long ip, int port)
{
    // Each pass retries the send once poll reports room. An EINTR restarts the wait with a fresh
    // full bound. events() rechecks readiness and also throws any pending socket error.
    while (sendTo(data, length, ip, port) == 0) {
        for (;;) {
            pollfd pfd{m_fd, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, kSendWaitMs);
            if (ready == 0) {
                throw Win32Exception(kWindowsTimeout, "sendToBlocking");
            }
            if (ready < 0 && errno != EINTR) {
                throw Win32Exception::lastError("poll");
            }
            if (events().writable) {
                break;
            }
        }
    }
}

void DatagramSocket::events(Events& result)
{
    if (!opened()) {
        throw WinsockException(kNotASocket);
    }
    pollfd pfd{m_fd, POLLIN | POLLOUT, 0};
    if (::poll(&pfd, 1, 0) < 0) {
        throw WinsockException::fromErrno(errno);
    }
    // On POLLERR, reading SO_ERROR both fetches and clears the queued error, which is then thrown.
    // With no error recorded, the readiness bits are still reported.
    if (pfd.revents & POLLERR) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            throw WinsockException::fromErrno(error);
        }
    }
    result.readable = (pfd.revents & POLLIN) != 0;
    result.writable = (pfd.revents & POLLOUT) != 0;
}

DatagramSocket::Events DatagramSocket::events()
{
    Events result;
    events(result);
    return result;
}

void DatagramSocket::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Resetting to -1 makes opened() false and a second close harmless.
        m_fd = -1;
    }
}

} // namespace Vorn::Net::Socket
