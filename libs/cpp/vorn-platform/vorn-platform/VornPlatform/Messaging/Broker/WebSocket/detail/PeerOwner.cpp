/*
 * Asks the kernel's socket diagnostics over netlink for the TCP socket whose source is the peer
 * endpoint and whose destination is ours, and returns the user id reported for it. One request
 * goes out and one reply is read within a second; any failure along the way gives empty.
 */
#include <VornPlatform/Messaging/Broker/WebSocket/detail/PeerOwner.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

namespace {

/// Copies the address and port of an endpoint into a diagnostics socket id (network order).
void fill(const sockaddr_storage& address, __be16& port, __be32* words)
{
    // Only AF_INET and AF_INET6 reach here, because localPeerOwner checks the family first. An
    // IPv4 address fills the first of the four words, and the others keep the zeros the request
    // was built with.
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = v4.sin_port;
        std::memcpy(words, &v4.sin_addr, sizeof(v4.sin_addr));
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = v6.sin6_port;
        std::memcpy(words, &v6.sin6_addr, sizeof(v6.sin6_addr));
    }
}

// Closes the netlink socket on every return path below.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::optional<uid_t> localPeerOwner(const sockaddr_storage& local, const sockaddr_storage& peer)
{
    // Both endpoints must share one family, IPv4 or IPv6, because one request carries both of
    // them.
    if (local.ss_family != peer.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        return std::nullopt;
    }
    Fd socket{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (socket.fd < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(local.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state bit is set, so the socket matches whatever state it is in.
    message.request.idiag_states = ~0U;
    // The peer's socket: its source is the peer endpoint, its destination ours.
    fill(peer, message.request.id.idiag_sport, message.request.id.idiag_src);
    fill(local, message.request.id.idiag_dport, message.request.id.idiag_dst);
    // No cookie is known, so the kernel matches by the endpoints alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return std::nullopt;
    }
    pollfd ready{socket.fd, POLLIN, 0};
    // Waits at most 1000 ms for the answer; a timeout or a poll error gives empty.
    if (::poll(&ready, 1, 1000) <= 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t length = ::recv(socket.fd, buffer, sizeof(buffer), 0);
    if (length <= 0) {
        return std::nullopt;
    }
    int remaining = static_cast<int>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        // The first diagnostics record long enough to hold an inet_diag_msg gives the uid; shorter
        // ones are passed over.
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
        }
        // An error or the end of the dump before any record means the kernel knows no such socket.
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
