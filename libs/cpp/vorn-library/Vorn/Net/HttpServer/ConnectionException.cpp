/*
 * Builds the record that pairs a connection's details with the socket error that ended it. The
 * pairing constructor refuses a null error, so a record built from an error always holds one.
 */
#include <Vorn/Net/HttpServer/ConnectionException.h>
#include <Vorn/Net/Socket/SocketException.h>

namespace Vorn::Net::HttpServer {

ConnectionException::ConnectionException() = default;

ConnectionException::ConnectionException(std::unique_ptr<Vorn::Net::Socket::SocketException> exception,
                                         ConnectionInfo connection)
    : m_connection(std::move(connection)), m_exception(std::move(exception))
{
    // Checked after the members were moved in, so the caller's pointer is already empty whichever
    // way this goes.
    if (!m_exception) {
        throw GenericException("ConnectionException: Exception was not set.");
    }
}

ConnectionException::ConnectionException(ConnectionException&&) noexcept = default;
ConnectionException& ConnectionException::operator=(ConnectionException&&) noexcept = default;
ConnectionException::~ConnectionException() = default;

} // namespace Vorn::Net::HttpServer
