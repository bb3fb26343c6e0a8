#pragma once

#include <cstdint>
#include <optional>
#include <Vorn/Net/IpAddress.h>

namespace Vorn::Net {

/// Who owns a TCP socket of this machine, asked of the kernel's socket diagnostics
/// (NETLINK_SOCK_DIAG). A server learns from it which local user a loopback peer runs as, without
/// any change to the peer's protocol.
class VORN_API SocketOwner {
public:
    /// The user id owning the TCP socket bound to source and connected to destination, in this
    /// network namespace; empty when there is none or its owner is unknown: a socket its program
    /// already closed (the peer sent and left) names no owner, and is never taken for root. An IPv4 endpoint also
    /// matches a socket that sees it as an IPv4-mapped IPv6 address. Throws Win32Exception when the
    /// kernel cannot be asked.
    static std::optional<uint32_t> tcpSocketUid(const IpAddress& sourceIp, int sourcePort,
                                                const IpAddress& destinationIp, int destinationPort);
    /// The inode of that socket's file (what /proc/PID/fd names "socket:[INODE]" in the process
    /// holding it); empty as the owner is. Throws as tcpSocketUid.
    static std::optional<uint64_t> tcpSocketInode(const IpAddress& sourceIp, int sourcePort,
                                                  const IpAddress& destinationIp, int destinationPort);
    /// Whether a loopback peer at that endpoint runs as this process's effective user or as root;
    /// false when its owner is unknown.
    static bool isLocalUserOrRoot(const IpAddress& peerIp, int peerPort, const IpAddress& localIp, int localPort);
};

} // namespace Vorn::Net
