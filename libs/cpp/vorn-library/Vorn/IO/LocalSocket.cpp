/*
 * Wraps a connected socket descriptor. Every failure becomes a Win32Exception with a pipe error
 * code from ErrorMap, and calls interrupted by a signal (EINTR) are retried. A reset or
 * unconnected socket reads as end of data. Writes use MSG_NOSIGNAL, so a vanished peer surfaces as
 * an error instead of SIGPIPE.
 */
#include <Vorn/ErrorMap.h>
#include <Vorn/IO/LocalSocket.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Vorn::IO {

namespace {

[[noreturn]] void throwPipeError(int err)
{
    throw Win32Exception(ErrorMap::toWindowsPipe(err), {});
}

} // namespace

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept
{
    // Without the self check, close would shut the descriptor that is then taken back.
    if (this != &other) {
        close();
        m_fd = other.release();
    }
    return *this;
}

int LocalSocket::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void LocalSocket::close()
{
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_fd = -1;
    }
}

uint64_t LocalSocket::read(void* buffer, uint64_t size)
{
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, size, 0);
        if (n >= 0) {
            return static_cast<uint64_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        // A peer that reset or never connected is reported as 0, the interface's end of data, not
        // as an error.
        if (errno == ECONNRESET || errno == ENOTCONN) {
            return 0;
        }
        throwPipeError(errno);
    }
}

uint64_t LocalSocket::write(const void* data, uint64_t size)
{
    for (;;) {
        const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<uint64_t>(n);
        }
        if (errno != EINTR) {
            throwPipeError(errno);
        }
    }
}

void LocalSocket::flush()
{
    for (;;) {
        int queued = 0;
        // SIOCOUTQ gives the bytes still queued for sending; the loop polls every 10 ms, with no
        // timeout, until the peer has taken them all.
        if (::ioctl(m_fd, SIOCOUTQ, &queued) != 0) {
            throwPipeError(errno);
        }
        if (queued == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void LocalSocket::requireOwnUser() const
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        throwPipeError(errno);
    }
    // The peer's user id, taken from SO_PEERCRED, must equal this process's effective user id.
    if (peer.uid != ::geteuid()) {
        throw Win32Exception(Win32Error::AccessDenied, "Pipe peer runs under another user");
    }
}

} // namespace Vorn::IO
