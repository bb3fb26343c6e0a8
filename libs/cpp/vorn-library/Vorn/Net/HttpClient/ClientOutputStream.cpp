/*
 * Sends each write on a shared socket with its blocking send, and counts the bytes sent as the
 * stream position.
 */
#include <Vorn/Net/HttpClient/ClientOutputStream.h>
#include <Vorn/Net/Socket/ActiveSocket.h>

#include <algorithm>
#include <climits>

namespace Vorn::Net::HttpClient {

ClientOutputStream::ClientOutputStream(std::shared_ptr<Vorn::Net::Socket::ActiveSocket> socket)
    : m_socket(std::move(socket))
{
}

ClientOutputStream::~ClientOutputStream() = default;

uint64_t ClientOutputStream::write(const void* data, uint64_t size)
{
    // The socket's send takes an int: larger buffers go out in slices.
    const char* bytes = static_cast<const char*>(data);
    uint64_t left = size;
    while (left > 0) {
        // Example: 3,000,000,000 bytes go out as one slice of INT_MAX (2,147,483,647) bytes, then
        // one of 852,516,353.
        const int slice = static_cast<int>(std::min<uint64_t>(left, INT_MAX));
        m_socket->sendBlocking(bytes, slice);
        bytes += slice;
        left -= static_cast<uint64_t>(slice);
        m_position += slice;
    }
    // The full size is returned, because the loop ends only once every slice has been sent.
    return size;
}

} // namespace Vorn::Net::HttpClient
