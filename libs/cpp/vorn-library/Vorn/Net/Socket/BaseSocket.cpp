#include <Vorn/Net/Socket/detail/SocketCore.h>

#include <boost/asio/post.hpp>

namespace Vorn::Net::Socket {

BaseSocket::BaseSocket() : m_core(std::make_unique<Core>()) {}

BaseSocket::~BaseSocket() = default;

// Asio objects are not safe for concurrent use: while the owner thread runs the I/O context inside
// a blocking call, the action runs there, between its handlers; otherwise at once (under the mutex).
template <class Action>
void BaseSocket::runBesideOwner(Action action)
{
    if (!m_core->inCall) {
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
    std::lock_guard lock(m_core->mutex);
    if (!opened()) {
        return;
    }
    m_core->cancelled = true;
    runBesideOwner([this] { cancelImpl(); });
}

void BaseSocket::close()
{
    std::lock_guard lock(m_core->mutex);
    runBesideOwner([this] { closeImpl(); });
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
