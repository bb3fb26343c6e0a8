#include <Vorn/Net/Socket/detail/SocketCore.h>

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <vector>

#include <poll.h>

namespace Vorn::Net::Socket {

namespace {

const std::string kAccept = "Vorn::Net::Socket::PassiveSocket::acceptBlocking";

} // namespace

std::unique_ptr<ActiveSocket> PassiveSocket::takeAccepted(int descriptor)
{
    auto socket = std::make_unique<ActiveSocket>(ActiveSocket::Mode::Server);
    socket->m_impl->bare = descriptor;
    return socket;
}

PassiveSocket::PassiveSocket() : m_impl(std::make_unique<Impl>(m_core->io)) {}

PassiveSocket::~PassiveSocket()
{
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
    m_impl->loopbackV6.close(ignored);
}

void PassiveSocket::listen(const std::optional<int>& port)
{
    Vorn::MutexLock lock(m_core->mutex);
    tcp::acceptor& acceptor = m_impl->acceptor;
    const auto portNumber = static_cast<unsigned short>(port.value_or(0));
    boost::system::error_code ec;
    acceptor.open(tcp::v6(), ec);
    if (ec == asio::error::address_family_not_supported) {
        // A host without IPv6 still serves IPv4.
        acceptor.open(tcp::v4());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), portNumber));
    } else {
        if (ec) {
            asio::detail::throw_error(ec, "open");
        }
        acceptor.set_option(asio::ip::v6_only(false));
        // Without it a restarted server cannot bind its port while old connections sit in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), portNumber));
    }
    acceptor.listen(asio::socket_base::max_listen_connections);
}

void PassiveSocket::listenOn(const Vorn::Net::IpAddress& address, int port)
{
    Vorn::MutexLock lock(m_core->mutex);
    tcp::acceptor& acceptor = m_impl->acceptor;
    const tcp::endpoint endpoint(address.toAsio(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    if (address.isV6()) {
        acceptor.set_option(asio::ip::v6_only(true));
    }
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
}

void PassiveSocket::listenLoopback(const std::optional<int>& port)
{
    Vorn::MutexLock lock(m_core->mutex);
    tcp::acceptor& acceptor = m_impl->acceptor;
    acceptor.open(tcp::v4());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port.value_or(0))));
    acceptor.listen(asio::socket_base::max_listen_connections);
    const unsigned short bound = acceptor.local_endpoint().port();

    tcp::acceptor& v6 = m_impl->loopbackV6;
    boost::system::error_code ec;
    v6.open(tcp::v6(), ec);
    if (ec == asio::error::address_family_not_supported) {
        return; // a host without IPv6 has no ::1 to serve
    }
    if (!ec) {
        v6.set_option(asio::ip::v6_only(true), ec);
    }
    if (!ec) {
        v6.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), bound), ec);
    }
    if (ec == boost::system::errc::address_not_available) {
        v6.close(ec); // IPv6 switched off on the loopback interface
        return;
    }
    if (!ec) {
        v6.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        v6.close(ignored);
        acceptor.close(ignored);
        asio::detail::throw_error(ec, "listen on ::1");
    }
}

std::unique_ptr<ActiveSocket> PassiveSocket::acceptBlocking(std::chrono::milliseconds timeout)
{
    if (!m_impl->ready.empty()) {
        std::unique_ptr<ActiveSocket> first = std::move(m_impl->ready.front());
        m_impl->ready.pop_front();
        return first;
    }
    if (m_impl->loopbackV6.is_open()) {
        return acceptEither(timeout);
    }
    tcp::socket accepted(m_core->io);
    executeAsyncOp(
        [&] {
            m_impl->acceptor.async_accept(accepted,
                                          [this](const boost::system::error_code& ec) { m_core->complete(ec); });
        },
        timeout, kAccept);
    return takeAccepted(accepted.release());
}

std::unique_ptr<ActiveSocket> PassiveSocket::acceptArrived(std::chrono::milliseconds wait)
{
    if (!m_impl->ready.empty()) {
        std::unique_ptr<ActiveSocket> first = std::move(m_impl->ready.front());
        m_impl->ready.pop_front();
        return first;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (auto arrived = acceptWaiting()) {
            return arrived;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return nullptr;
        }
        // Woken by a connection that arrives, without taking it: the accept above does.
        std::vector<pollfd> listeners;
        for (tcp::acceptor* acceptor : {&m_impl->acceptor, &m_impl->loopbackV6}) {
            if (acceptor->is_open()) {
                listeners.push_back(pollfd{acceptor->native_handle(), POLLIN, 0});
            }
        }
        if (listeners.empty() ||
            (::poll(listeners.data(), listeners.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)) {
            return nullptr;
        }
    }
}

std::unique_ptr<ActiveSocket> PassiveSocket::acceptWaiting()
{
    std::lock_guard lock(m_core->mutex);
    for (tcp::acceptor* acceptor : {&m_impl->acceptor, &m_impl->loopbackV6}) {
        if (!acceptor->is_open()) {
            continue;
        }
        tcp::socket accepted(m_core->io);
        boost::system::error_code ec;
        acceptor->non_blocking(true, ec);
        if (!ec) {
            acceptor->accept(accepted, ec);
        }
        boost::system::error_code ignored;
        acceptor->non_blocking(false, ignored);
        if (!ec) {
            return takeAccepted(accepted.release());
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            throw SocketException(kAccept, ec.message());
        }
    }
    return nullptr;
}

std::unique_ptr<ActiveSocket> PassiveSocket::acceptEither(std::chrono::milliseconds timeout)
{
    // One accept on each acceptor; the first to end decides the call and cancels the other. A
    // connection the other accepted all the same waits for the next call.
    tcp::socket sockets[2] = {tcp::socket(m_core->io), tcp::socket(m_core->io)};
    tcp::acceptor* acceptors[2] = {&m_impl->acceptor, &m_impl->loopbackV6};
    int winner = -1;
    bool accepted[2] = {false, false};
    // On a time-out or a failure of the winner, a connection accepted meanwhile is kept too.
    struct KeepAccepted {
        PassiveSocket& self;
        tcp::socket* sockets;
        bool* accepted;
        bool returned = false;
        ~KeepAccepted()
        {
            self.runLoserHandler();
            for (int which = 0; which < 2 && !returned; ++which) {
                if (accepted[which]) {
                    try {
                        self.m_impl->ready.push_back(takeAccepted(sockets[which].release()));
                    } catch (const std::exception&) {
                        // unwinding already: the connection is dropped
                    }
                }
            }
        }
    } keep{*this, sockets, accepted};
    executeAsyncOp(
        [&] {
            for (int which = 0; which < 2; ++which) {
                acceptors[which]->async_accept(
                    sockets[which], [this, which, &winner, &accepted, &acceptors](const boost::system::error_code& ec) {
                        accepted[which] = !ec;
                        if (winner >= 0) {
                            return;
                        }
                        winner = which;
                        boost::system::error_code ignored;
                        acceptors[1 - which]->cancel(ignored);
                        m_core->complete(ec);
                    });
            }
        },
        timeout, kAccept);
    // Here the winner accepted; the other may have too.
    runLoserHandler();
    keep.returned = true;
    const int other = 1 - winner;
    if (accepted[other]) {
        m_impl->ready.push_back(takeAccepted(sockets[other].release()));
    }
    return takeAccepted(sockets[winner].release());
}

void PassiveSocket::runLoserHandler()
{
    // The wait for the winner can end at its deadline before the loser's handler ran: left queued,
    // it would run in a later call and write into this call's ended frame (and end that call as cancelled).
    try {
        m_core->io.restart();
        m_core->io.run();
    } catch (const std::exception&) {
        // the winner decided the call; the loser's late outcome does not matter
    }
    // The run ran out of work and left the context stopped: the next accept's wait would end at
    // once as timed out, and the accept loop spin.
    m_core->io.restart();
}

int PassiveSocket::port()
{
    return m_impl->acceptor.local_endpoint().port();
}

bool PassiveSocket::opened()
{
    return m_impl->acceptor.is_open();
}

void PassiveSocket::cancelImpl()
{
    m_impl->acceptor.cancel();
    if (m_impl->loopbackV6.is_open()) {
        m_impl->loopbackV6.cancel();
    }
}

void PassiveSocket::closeImpl()
{
    boost::system::error_code ignored;
    m_impl->loopbackV6.close(ignored);
    m_impl->ready.clear();
    m_impl->acceptor.close();
}

} // namespace Vorn::Net::Socket
