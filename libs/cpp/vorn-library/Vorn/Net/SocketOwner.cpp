/*
 * Finds the user id and inode owning one TCP connection by sending a single SOCK_DIAG_BY_FAMILY
 * request over netlink. ownerOf tries the IPv4 family and then the IPv6 family, converting both
 * endpoints with diagAddress and skipping a family where either cannot appear. findInFamily sends
 * the request, reads the first reply, and keeps an owner only when ownerKnown accepts the socket's
 * state and inode. Each public method runs its own full lookup.
 */
#include <Vorn/Net/SocketOwner.h>

#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Win32Exception.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vorn::Net {

namespace {

/// An address as the kernel writes it into inet_diag_sockid for a socket of `family`; empty when
/// the address cannot appear there.
std::optional<std::array<uint32_t, 4>> diagAddress(const IpAddress& address, int family)
{
    // Zeroed so that an IPv4 socket's address fills only word 0 and leaves the rest 0.
    std::array<uint32_t, 4> words{};
    if (!address.isV6()) {
        const uint32_t v4 = htonl(address.toUint32());
        if (family == AF_INET) {
            words[0] = v4;
        } else {
            words[2] = htonl(0xffff); // ::ffff:a.b.c.d
            words[3] = v4;
        }
        return words;
    }
    if (family == AF_INET) {
        return std::nullopt;
    }
    const auto bytes = address.toBytesV6();
    // The bytes are already in network order and are copied unchanged.
    std::memcpy(words.data(), bytes.data(), 16);
    return words;
}

/// Whether the kernel's answer names the socket's owner. A socket its program already closed
/// (orphaned while it ends: FIN_WAIT, CLOSING, LAST_ACK, TIME_WAIT) has no file any more: the kernel
/// reports inode 0 and uid 0 for it, which is "nobody known", not root.
bool ownerKnown(const inet_diag_msg& socket)
{
    // The kernel's TCP state numbers. Sockets in these states count as owner unknown, whatever
    // inode they report.
    enum : uint8_t { kTimeWait = 6, kClose = 7, kListen = 10, kSynReceived = 3, kNewSynReceived = 12 };
    switch (socket.idiag_state) {
    case kTimeWait:
    case kClose:
    case kListen:
    case kSynReceived:
    case kNewSynReceived:
        return false;
    default:
        // Inode 0: the socket is no longer attached to a file.
        return socket.idiag_inode != 0;
    }
}

struct Owner {
    uint32_t uid;
    uint64_t inode;
};

std::optional<Owner> findInFamily(int family, const std::array<uint32_t, 4>& source, int sourcePort,
                                  const std::array<uint32_t, 4>& destination, int destinationPort)
{
    // UniqueFd closes the netlink socket on every exit, including the throws below.
    Vorn::detail::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        throw Win32Exception::lastError();
    }
    // One socket asked for by its addresses and ports: the kernel looks it up instead of listing
    // every TCP socket of the machine.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the lookup matches the socket in any state; ownerKnown filters
    // afterwards.
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = htons(static_cast<uint16_t>(sourcePort));
    id.idiag_dport = htons(static_cast<uint16_t>(destinationPort));
    std::memcpy(id.idiag_src, source.data(), sizeof id.idiag_src);
    std::memcpy(id.idiag_dst, destination.data(), sizeof id.idiag_dst);
    // Without a cookie, the kernel matches the socket by the addresses and ports alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // The zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        throw Win32Exception::lastError();
    }
    alignas(nlmsghdr) char buffer[8192];
    // The loop repeats only on EINTR. The first message received decides the answer.
    for (;;) {
        const ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Win32Exception::lastError();
        }
        int left = static_cast<int>(received);
        const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
        // An empty or truncated reply counts as no socket found.
        if (!NLMSG_OK(header, left)) {
            return std::nullopt;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // nlmsgerr carries a negated errno, so ENOENT appears as -ENOENT.
            if (error->error == -ENOENT) {
                return std::nullopt; // no such socket in this family
            }
            // Sets errno from the kernel's error so that lastError() reports that error.
            errno = -error->error;
            throw Win32Exception::lastError();
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
            return std::nullopt;
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (!ownerKnown(*found)) {
            return std::nullopt;
        }
        return Owner{found->idiag_uid, found->idiag_inode};
    }
}

std::optional<Owner> ownerOf(const IpAddress& sourceIp, int sourcePort, const IpAddress& destinationIp,
                             int destinationPort)
{
    // An IPv4 endpoint not found in the IPv4 family is tried again as a mapped address in the IPv6
    // family. An IPv6 endpoint is looked for only in the IPv6 family.
    for (const int family : {AF_INET, AF_INET6}) {
        const auto source = diagAddress(sourceIp, family);
        const auto destination = diagAddress(destinationIp, family);
        if (!source || !destination) {
            continue;
        }
        if (const auto owner = findInFamily(family, *source, sourcePort, *destination, destinationPort)) {
            return owner;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<uint32_t> SocketOwner::tcpSocketUid(const IpAddress& sourceIp, int sourcePort,
                                                  const IpAddress& destinationIp, int destinationPort)
{
    // Each call queries the kernel anew, so a uid and an inode from two calls may describe
    // different sockets if the connection changed in between.
    const auto owner = ownerOf(sourceIp, sourcePort, destinationIp, destinationPort);
    return owner ? std::optional<uint32_t>(owner->uid) : std::nullopt;
}

std::optional<uint64_t> SocketOwner::tcpSocketInode(const IpAddress& sourceIp, int sourcePort,
                                                    const IpAddress& destinationIp, int destinationPort)
{
    const auto owner = ownerOf(sourceIp, sourcePort, destinationIp, destinationPort);
    return owner ? std::optional<uint64_t>(owner->inode) : std::nullopt;
}

bool SocketOwner::isLocalUserOrRoot(const IpAddress& peerIp, int peerPort, const IpAddress& localIp, int localPort)
{
    const auto uid = tcpSocketUid(peerIp, peerPort, localIp, localPort);
    // Root is recognized by uid 0. This is sound only because ownerKnown already turned closed
    // sockets, which the kernel reports with uid 0, into an empty result.
    return uid && (*uid == 0 || *uid == ::geteuid());
}

} // namespace Vorn::Net
