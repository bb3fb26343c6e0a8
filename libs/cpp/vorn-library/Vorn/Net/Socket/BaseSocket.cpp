#include <Vorn/Net/Socket/detail/SocketCore.h>

#include <boost/asio/post.hpp>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vorn::Net::Socket {

int threadWakeDescriptor()
{
    struct Wake {
        int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ~Wake()
        {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    static thread_local Wake wake;
    return wake.fd;
}

void drainWakeDescriptor(int fd)
{
    uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

SocketException systemCallFailure(const std::string& operation, int error)
{
    return SocketException(operation, boost::system::error_code(error, boost::system::system_category()).message(),
                           error);
}

namespace {

// Wakes the owner thread out of its direct transfer: out of a blocking receive (and the poll()
// after it) by shutting the receiving side (nothing goes to the peer), out of poll() through its
// wake-up descriptor. An owner that has neither is inside a call that cannot block and checks
// the flags before it waits.
void wakeOwner(int wake, int blockedIn)
{
    if (blockedIn >= 0) {
        ::shutdown(blockedIn, SHUT_RD);
    }
    if (wake < 0) {
        return;
    }
    const uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

BaseSocket::BaseSocket() : m_core(std::make_unique<Core>()) {}

BaseSocket::~BaseSocket() = default;

// Asio objects are not safe for concurrent use: while the owner thread runs the I/O context inside
// a blocking call (`ownerInCall`, read under the mutex), the action runs there, between its
// handlers; otherwise at once (under the mutex).
template <class Action> void BaseSocket::runBesideOwner(bool ownerInCall, Action action)
{
    if (!ownerInCall) {
        action();
        return;
    }
    asio::post(m_core->io, [action] {
        try {
            action();
        } catch (const std::exception&) {
            // already closed: nothing left to cancel or close
        }
    });
}

void BaseSocket::cancel()
{
    Vorn::MutexLock lock(m_core->mutex);
    if (!opened()) {
        return;
    }
    m_core->cancelled = true;
    if (m_core->direct) {
        wakeOwner(m_core->directWake, m_core->blockedIn);
        return;
    }
    runBesideOwner(m_core->inCall, [this] { cancelImpl(); });
}

void BaseSocket::close()
{
    Vorn::MutexLock lock(m_core->mutex);
    if (m_core->direct) {
        // The owner is inside a system call on the descriptor: it closes it itself once out.
        m_core->closeRequested = true;
        wakeOwner(m_core->directWake, m_core->blockedIn);
        return;
    }
    runBesideOwner(m_core->inCall, [this] { closeImpl(); });
}

void BaseSocket::endDirectOp()
{
    Vorn::MutexLock lock(m_core->mutex);
    m_core->direct = false;
    m_core->directWake = -1;
    m_core->blockedIn = -1;
    if (m_core->closeRequested) {
        m_core->closeRequested = false;
        try {
            closeImpl();
        } catch (const std::exception&) {
            // already closed
        }
    }
}

void BaseSocket::cancelPendingHandlers()
{
    try {
        cancelImpl();
    } catch (const std::exception&) {
        // the handler still runs below with whatever state the socket has
    }
    try {
        m_core->io.restart();
        m_core->io.run();
    } catch (const std::exception&) {
        // the operation has timed out; its late outcome does not matter
    }
}

} // namespace Vorn::Net::Socket
