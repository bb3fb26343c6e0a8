#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <Vorn/Net/IpAddress.h>

namespace Vorn::Net {

/// An IPv4 or IPv6 literal (optionally with a scope suffix); empty when the text is not one. No lookup.
VORN_API std::optional<IpAddress> stringToIp(const std::string& text);
/// The host in square brackets when it is an IPv6 literal (text kept as given), else unchanged.
VORN_API std::string hostIPv6Aware(const std::string& host);
/// The first address of addressToMultipleIps, so an IPv4 result wins.
VORN_API IpAddress addressToIp(const std::string& text);
/// A literal as is; otherwise the resolved IPv4 results, then the IPv6 results (scope dropped).
/// A resolver failure throws WinsockException; no result throws GenericException.
VORN_API std::vector<IpAddress> addressToMultipleIps(const std::string& text);
/// Reverse lookup; the numeric form when no name is registered. Throws WinsockException.
VORN_API std::string ipToHostName(const IpAddress& address);
/// Everything before the first ".".
VORN_API std::string stripDomainName(const std::string& name);

/// ICMP echo status numbers, as the callers compare them.
namespace IcmpStatus {
constexpr unsigned long Success = 0;
constexpr unsigned long DestinationNetUnreachable = 11002;
constexpr unsigned long DestinationHostUnreachable = 11003;
constexpr unsigned long DestinationProtocolUnreachable = 11004;
constexpr unsigned long DestinationPortUnreachable = 11005;
constexpr unsigned long PacketTooBig = 11009;
constexpr unsigned long TimedOut = 11010;
constexpr unsigned long TtlExpiredTransit = 11013;
constexpr unsigned long TtlExpiredReassembly = 11014;
constexpr unsigned long ParameterProblem = 11015;
constexpr unsigned long SourceQuench = 11016;
constexpr unsigned long GeneralFailure = 11050;
constexpr unsigned long AccessDenied = 5; // neither an ICMP datagram nor a raw socket may be opened
} // namespace IcmpStatus

/// Sends one ICMP echo and returns 0 when a reply came, else an IcmpStatus or a Windows error number.
/// Never throws.
VORN_API unsigned long ping(const IpAddress& address, std::chrono::milliseconds timeout);

/// Local ports of every TCP connection and listener (IPv4 and IPv6) of this network namespace.
VORN_API std::set<int> usedTcpPorts();
/// `preferred` when it is not used (whatever the range), else the first unused port of [from, to].
/// Throws GenericException "Cannot get a free network port".
VORN_API int findFreeTcpPort(const std::set<int>& used, std::optional<int> preferred, int from, int to);
VORN_API int findFreeTcpPort(int from, int to);

} // namespace Vorn::Net
