#include <Vorn/Net/Socket/detail/SocketCore.h>

#include <boost/asio/ip/v6_only.hpp>

namespace Vorn::Net::Socket {

namespace {

const std::string kAccept = "Vorn::Net::Socket::PassiveSocket::acceptBlocking";

} // namespace

PassiveSocket::PassiveSocket() : m_impl(std::make_unique<Impl>(m_core->io)) {}

PassiveSocket::~PassiveSocket()
{
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
}

void PassiveSocket::listen(const std::optional<int>& port)
{
    std::lock_guard lock(m_core->mutex);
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

std::unique_ptr<ActiveSocket> PassiveSocket::acceptBlocking(std::chrono::milliseconds timeout)
{
    std::unique_ptr<ActiveSocket> socket;
    try {
        socket = std::make_unique<ActiveSocket>(ActiveSocket::Mode::Server);
    } catch (const boost::system::system_error& e) {
        // The new socket's I/O context needs descriptors too; report their lack like a failed accept.
        throw SocketException(kAccept, e.what(), e.code().value());
    }
    executeAsyncOp(
        [&] {
            m_impl->acceptor.async_accept(socket->m_impl->socket,
                                          [this](const boost::system::error_code& ec) { m_core->complete(ec); });
        },
        timeout, kAccept);
    return socket;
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
}

void PassiveSocket::closeImpl()
{
    m_impl->acceptor.close();
}

} // namespace Vorn::Net::Socket
