/*
 * Converts between host text and IP addresses and picks free TCP ports from those ProcNetTcp
 * reports as used. Every lookup tries the text as a literal first, so a literal never reaches the
 * resolver. Resolver failures become WinsockException through ErrorMap; an empty answer or no free
 * port throws GenericException.
 */
#include <Vorn/Net/Utils.h>

#include <arpa/inet.h>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <Vorn/ErrorMap.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Net/detail/SockAddr.h>
#include <Vorn/Net/ProcNetTcp.h>
#include <Vorn/Net/Socket/SocketException.h>

namespace Vorn::Net {

std::optional<IpAddress> stringToIp(const std::string& text)
{
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    if (ec) {
        return std::nullopt;
    }
    return IpAddress(address);
}

std::string hostIPv6Aware(const std::string& host)
{
    const std::optional<IpAddress> address = stringToIp(host);
    if (address && address->isV6()) {
        return "[" + host + "]";
    }
    return host;
}

std::vector<IpAddress> addressToMultipleIps(const std::string& text)
{
    // A literal comes back as the only entry, with no lookup.
    if (std::optional<IpAddress> literal = stringToIp(text)) {
        return {*literal};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM; // one row per address, not one per socket type
    addrinfo* results = nullptr;
    const int rc = ::getaddrinfo(text.c_str(), nullptr, &hints, &results);
    if (rc != 0) {
        throw Socket::WinsockException(ErrorMap::toWinsockResolver(rc, errno));
    }
    std::vector<IpAddress> v4;
    std::vector<IpAddress> v6;
    // Rows are split by family so all IPv4 results come before all IPv6 ones, each in resolver
    // order; rows fromSockaddr cannot convert are skipped.
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        if (std::optional<IpAddress> address = detail::fromSockaddr(ai->ai_addr)) {
            (address->isV6() ? v6 : v4).push_back(*address);
        }
    }
    ::freeaddrinfo(results);
    v4.insert(v4.end(), v6.begin(), v6.end());
    // A non-empty answer can still leave nothing once unconvertible rows are skipped.
    if (v4.empty()) {
        throw GenericException(format("Unable to convert \"%s\" to an IPv4 / IPv6 address", text.c_str()));
    }
    return v4;
}

IpAddress addressToIp(const std::string& text)
{
    // addressToMultipleIps throws instead of returning an empty vector, so front() always has an
    // element.
    return addressToMultipleIps(text).front();
}

std::string ipToHostName(const IpAddress& address)
{
    sockaddr_storage storage{};
    const socklen_t length = detail::toSockaddr(address, 0, storage);
    char host[1026] = {};
    // Flags 0 leave out NI_NAMEREQD, so an address with no registered name comes back in numeric
    // form instead of failing.
    const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0, 0);
    if (rc != 0) {
        throw Socket::WinsockException(ErrorMap::toWinsockResolver(rc, errno));
    }
    return host;
}

std::string stripDomainName(const std::string& name)
{
    const auto dot = name.find('.');
    // "db1.lan" gives "db1"; a name without a dot comes back whole.
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::set<int> usedTcpPorts()
{
    return ProcNetTcp::localPorts();
}

int findFreeTcpPort(const std::set<int>& used, std::optional<int> preferred, int from, int to)
{
    // The preferred port is checked only against `used`, not the range: 80 with range 8000–8100
    // returns 80 when unused.
    if (preferred && !used.contains(*preferred)) {
        return *preferred;
    }
    for (int port = from; port <= to; ++port) {
        if (!used.contains(port)) {
            return port;
        }
    }
    // Reached when from > to or every port in the range is used.
    throw GenericException("Cannot get a free network port");
}

int findFreeTcpPort(int from, int to)
{
    return findFreeTcpPort(usedTcpPorts(), std::nullopt, from, to);
}

} // namespace Vorn::Net
