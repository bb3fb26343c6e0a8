// ICMP echo through an unprivileged ICMP datagram socket, or a raw socket when the process
// may open one (CAP_NET_RAW); the status numbers are those the callers of ping() compare.
#include <Vorn/Net/Utils.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/ErrorMap.h>
#include <Vorn/Net/detail/SockAddr.h>

namespace Vorn::Net {

namespace {

constexpr char kPayload[] = "abcdefghijklmnopqrstuvwabcdefghi"; // 32 letters and a NUL
constexpr uint8_t kEchoRequestV4 = 8;
constexpr uint8_t kEchoReplyV4 = 0;
constexpr uint8_t kEchoRequestV6 = 128;
constexpr uint8_t kEchoReplyV6 = 129;

// Shared by every ping in the process so concurrent probes carry different sequence numbers;
// fetch_add on the 16-bit value wraps from 65535 to 0.
std::atomic<uint16_t> g_sequence{1};

// The Internet checksum sums big-endian 16-bit words, with an odd last byte as the high half, then
// folds the carries back in and complements the result; ping calls it while the checksum field is
// still zero.
uint16_t checksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(data[i]) << 8 | data[i + 1];
    }
    if (length % 2) {
        sum += static_cast<uint32_t>(data[length - 1]) << 8;
    }
    // One fold can carry again, so folding repeats: 0x1FFFE folds to 0xFFFF, whose complement is
    // 0.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// Turns an errno into a status: the two unreachable errors map directly, others go through
// ErrorMap, and one resulting code is reported as GeneralFailure.
unsigned long errnoStatus(int err)
{
    if (err == ENETUNREACH) {
        return IcmpStatus::DestinationNetUnreachable;
    }
    if (err == EHOSTUNREACH) {
        return IcmpStatus::DestinationHostUnreachable;
    }
    const uint32_t code = ErrorMap::toWindows(err);
    return code == 31 ? IcmpStatus::GeneralFailure : code;
}

// Maps an IPv4 error's type and code to a status; unlisted codes of the first case count as host
// unreachable, unlisted types as GeneralFailure.
unsigned long statusV4(uint8_t type, uint8_t code)
{
    switch (type) {
    case 3:
        switch (code) {
        case 0:
        case 6:
            return IcmpStatus::DestinationNetUnreachable;
        case 2:
            return IcmpStatus::DestinationProtocolUnreachable;
        case 3:
            return IcmpStatus::DestinationPortUnreachable;
        case 4:
            return IcmpStatus::PacketTooBig;
        default:
            return IcmpStatus::DestinationHostUnreachable;
        }
    case 11:
        return code == 0 ? IcmpStatus::TtlExpiredTransit : IcmpStatus::TtlExpiredReassembly;
    case 12:
        return IcmpStatus::ParameterProblem;
    case 4:
        return IcmpStatus::SourceQuench;
    default:
        return IcmpStatus::GeneralFailure;
    }
}

unsigned long statusV6(uint8_t type, uint8_t code)
{
    switch (type) {
    case 1:
        switch (code) {
        case 0:
            return IcmpStatus::DestinationNetUnreachable;
        case 4:
            return IcmpStatus::DestinationPortUnreachable;
        default:
            return IcmpStatus::DestinationHostUnreachable;
        }
    case 2:
        return IcmpStatus::PacketTooBig;
    case 3:
        return IcmpStatus::TtlExpiredTransit;
    case 4:
        return IcmpStatus::ParameterProblem;
    default:
        return IcmpStatus::GeneralFailure;
    }
}

// What one echo request carried, kept to recognise its reply or an error that quotes it; raw
// selects how received packets are parsed and matched.
struct Probe {
    bool v6 = false;
    bool raw = false;
    uint16_t id = 0;
    uint16_t sequence = 0;

    bool matches(const uint8_t* icmp, size_t length) const
    {
        if (length < 8) {
            return false;
        }
        const uint16_t gotId = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
        const uint16_t gotSeq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
        // On datagram sockets the kernel owns the identifier.
        return gotSeq == sequence && (!raw || gotId == id);
    }

    /// The status of one received ICMP message, or nothing when it is not about this probe.
    std::optional<unsigned long> judge(const uint8_t* data, size_t length) const
    {
        // Only a raw IPv4 socket hands over the IP header in front of the ICMP message. Its length
        // is the low nibble of the first byte in 32-bit words, so 0x45 gives 20 bytes.
        if (!v6 && raw) {
            if (length < 20) {
                return std::nullopt;
            }
            const size_t ipHeader = (data[0] & 0x0f) * 4u;
            if (length < ipHeader) {
                return std::nullopt;
            }
            data += ipHeader;
            length -= ipHeader;
        }
        if (length < 8) {
            return std::nullopt;
        }
        const uint8_t type = data[0];
        if (type == (v6 ? kEchoReplyV6 : kEchoReplyV4)) {
            return matches(data, length) ? std::optional<unsigned long>(IcmpStatus::Success) : std::nullopt;
        }
        // A datagram socket reports errors through the error queue instead, and an echo request
        // seen on a raw socket is no answer, so neither gives a status.
        if (!raw || type == (v6 ? kEchoRequestV6 : kEchoRequestV4)) {
            return std::nullopt;
        }
        // An error message quotes the offending packet: its IP header, then our echo request.
        const uint8_t* inner = data + 8;
        size_t innerLength = length - 8;
        // The quoted IPv6 header is taken as a fixed 40 bytes and the IPv4 one by its own length
        // nibble; at least the 8-byte echo header must follow it.
        const size_t innerIpHeader = v6 ? 40u : (innerLength ? (inner[0] & 0x0f) * 4u : 0u);
        if (innerLength < innerIpHeader + 8) {
            return std::nullopt;
        }
        inner += innerIpHeader;
        innerLength -= innerIpHeader;
        if (inner[0] != (v6 ? kEchoRequestV6 : kEchoRequestV4) || !matches(inner, innerLength)) {
            return std::nullopt;
        }
        // The status comes from the outer message's type and code, once the quoted request is
        // known to be this probe's.
        return v6 ? statusV6(type, data[1]) : statusV4(type, data[1]);
    }
};

// Called on POLLERR: takes one queued error without blocking and maps the first IP_RECVERR or
// IPV6_RECVERR record; a failed read or no such record gives GeneralFailure.
unsigned long readErrorQueue(int fd)
{
    uint8_t data[256];
    uint8_t control[512];
    sockaddr_storage from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        return IcmpStatus::GeneralFailure;
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if ((cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR) ||
            (cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_RECVERR)) {
            sock_extended_err err{};
            // Copied out because control-message data need not be aligned for the struct.
            std::memcpy(&err, CMSG_DATA(cm), sizeof err);
            if (err.ee_origin == SO_EE_ORIGIN_ICMP) {
                return statusV4(err.ee_type, err.ee_code);
            }
            if (err.ee_origin == SO_EE_ORIGIN_ICMP6) {
                return statusV6(err.ee_type, err.ee_code);
            }
            return errnoStatus(static_cast<int>(err.ee_errno));
        }
    }
    return IcmpStatus::GeneralFailure;
}

} // namespace

unsigned long ping(const IpAddress& address, std::chrono::milliseconds timeout)
{
    Probe probe;
    probe.v6 = address.isV6();
    const int family = probe.v6 ? AF_INET6 : AF_INET;
    const int protocol = probe.v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    // The unprivileged datagram socket is tried first. A raw socket is tried only when that fails,
    // and then errno is the one from the raw attempt.
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
        probe.raw = true;
        if (fd < 0) {
            return (errno == EACCES || errno == EPERM) ? IcmpStatus::AccessDenied : errnoStatus(errno);
        }
    }
    Vorn::detail::UniqueFd socket(fd);
    const int on = 1;
    // With this option on, ICMP errors for the socket show up as POLLERR and wait in the error
    // queue; a failure to set it is not checked.
    if (probe.v6) {
        ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
        ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    }

    probe.id = static_cast<uint16_t>(::getpid());
    probe.sequence = g_sequence.fetch_add(1);
    // IPv4 sends the 32 letters, 40 bytes with the header; IPv6 also sends the trailing NUL, 41
    // bytes.
    const size_t payloadLength = probe.v6 ? sizeof kPayload : sizeof kPayload - 1;
    uint8_t packet[8 + sizeof kPayload] = {};
    packet[0] = probe.v6 ? kEchoRequestV6 : kEchoRequestV4;
    packet[4] = static_cast<uint8_t>(probe.id >> 8);
    packet[5] = static_cast<uint8_t>(probe.id);
    packet[6] = static_cast<uint8_t>(probe.sequence >> 8);
    packet[7] = static_cast<uint8_t>(probe.sequence);
    std::memcpy(packet + 8, kPayload, payloadLength);
    if (!probe.v6) { // the kernel fills in the ICMPv6 checksum itself
        const uint16_t sum = checksum(packet, 8 + payloadLength);
        packet[2] = static_cast<uint8_t>(sum >> 8);
        packet[3] = static_cast<uint8_t>(sum);
    }

    sockaddr_storage target{};
    const socklen_t targetLength = detail::toSockaddr(address, 0, target);
    if (::sendto(fd, packet, 8 + payloadLength, 0, reinterpret_cast<sockaddr*>(&target), targetLength) < 0) {
        return errnoStatus(errno);
    }

    // The deadline is fixed once, so interrupted polls and unrelated packets do not stretch the
    // total wait: with 1000 ms and a stray packet at 300 ms, the next poll waits about 700 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is truncated to whole milliseconds, so under 1 ms left, or a timeout of
        // zero or less, gives TimedOut without polling.
        if (left.count() <= 0) {
            return IcmpStatus::TimedOut;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errnoStatus(errno);
        }
        if (ready == 0) {
            return IcmpStatus::TimedOut;
        }
        if (pfd.revents & POLLERR) {
            return readErrorQueue(fd);
        }
        uint8_t reply[1500];
        // Non-blocking, so a readiness that vanished before the read gives EAGAIN and a new poll;
        // a datagram longer than 1500 bytes is cut short.
        const ssize_t got = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return errnoStatus(errno);
        }
        // A packet that is not about this probe leads to another wait within the same deadline.
        if (const std::optional<unsigned long> status = probe.judge(reply, static_cast<size_t>(got))) {
            return *status;
        }
    }
}

} // namespace Vorn::Net
