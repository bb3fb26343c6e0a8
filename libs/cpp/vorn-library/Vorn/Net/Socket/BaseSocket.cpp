#include <Vorn/Net/Socket/detail/SocketCore.h>

#include <boost/asio/post.hpp>

namespace Vorn::Net::Socket {

BaseSocket::BaseSocket() : m_core(std::make_unique<Core>()) {}

BaseSocket::~BaseSocket() = default;

void BaseSocket::cancel()
{
    std::lock_guard lock(m_core->mutex);
    if (!opened()) {
        return;
    }
    m_core->cancelled = true;
    if (m_core->inCall) {
        // The owner thread is inside the I/O context; Asio objects are not safe for concurrent use,
        // so the cancel runs there, between its handlers.
        asio::post(m_core->io, [this] {
            try {
                cancelImpl();
            } catch (const std::exception&) {
                // already closed: nothing left to cancel
            }
        });
    } else {
        cancelImpl();
    }
}

void BaseSocket::close()
{
    std::lock_guard lock(m_core->mutex);
    if (m_core->inCall) {
        asio::post(m_core->io, [this] {
            try {
                closeImpl();
            } catch (const std::exception&) {
                // closing twice is no error
            }
        });
    } else {
        closeImpl();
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
