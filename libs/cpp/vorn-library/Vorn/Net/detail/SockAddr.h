#pragma once

// Private to the networking sources: IpAddress to and from the C socket addresses.

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <Vorn/Net/IpAddress.h>

namespace Vorn::Net::detail {

/// Fills `storage` (scope 0 for IPv6) and returns the length of the filled address.
inline socklen_t toSockaddr(const IpAddress& address, uint16_t port, sockaddr_storage& storage)
{
    storage = sockaddr_storage{};
    if (address.isV6()) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        const auto bytes = address.toBytesV6();
        std::memcpy(sa->sin6_addr.s6_addr, bytes.data(), bytes.size());
        return sizeof(sockaddr_in6);
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = htonl(address.toUint32());
    return sizeof(sockaddr_in);
}

/// The address of an IPv4 or IPv6 socket address (IPv6 scope dropped); empty for other families.
inline std::optional<IpAddress> fromSockaddr(const sockaddr* addr)
{
    if (addr == nullptr) {
        return std::nullopt;
    }
    if (addr->sa_family == AF_INET) {
        return IpAddress::fromV4(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr));
    }
    if (addr->sa_family == AF_INET6) {
        IpAddress::V6Bytes bytes;
        std::memcpy(bytes.data(), reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr, bytes.size());
        return IpAddress::fromV6(bytes);
    }
    return std::nullopt;
}

} // namespace Vorn::Net::detail
