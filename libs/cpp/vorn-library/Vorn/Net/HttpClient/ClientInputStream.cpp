/*
 * Reads and peeks a shared socket through a socket input stream, and holds the socket so it stays
 * alive as long as the stream does.
 */
#include <Vorn/Net/HttpClient/ClientInputStream.h>
#include <Vorn/Net/Socket/ActiveSocket.h>

namespace Vorn::Net::HttpClient {

ClientInputStream::ClientInputStream(std::shared_ptr<Vorn::Net::Socket::ActiveSocket> socket)
    : m_socket(std::move(socket)), m_input(m_socket.get())
{
}

ClientInputStream::~ClientInputStream() = default;

int ClientInputStream::capabilities() const
{
    return Vorn::IO::StreamCapability::Read | Vorn::IO::StreamCapability::Peek;
}

} // namespace Vorn::Net::HttpClient
