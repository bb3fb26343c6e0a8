/*
 * Tests the network helpers: bracketing of IPv6 literals, domain stripping, forward and reverse
 * resolution order, lookups inside a private network namespace, free-port search, the kernel TCP
 * table parser, and ICMP ping. Tests that need a namespace or ICMP sockets first check that they
 * can get them and skip when they cannot, rather than fail.
 */
#include "support/TestSupport.h"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <Vorn/Exception.h>
#include <Vorn/Net/ProcNetTcp.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Utils.h>

using namespace Vorn::Net;

// Only bare IPv6 literals are bracketed, including one with a zone index. An IPv4-mapped form,
// IPv4, a name, empty text and an already bracketed literal all come back unchanged, so brackets
// are never doubled.
TEST(NetUtilsTest, BracketsOnlyIpv6Literals)
{
    struct Case {
        const char* host;
        const char* expected;
    };
    for (const Case& c : {Case{"::1", "[::1]"},
                          {"fe80::1%12", "[fe80::1%12]"},
                          {"2001:DB8::1", "[2001:DB8::1]"},
                          {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
                          {"10.0.0.1", "10.0.0.1"},
                          {"example.com", "example.com"},
                          {"", ""},
                          {"[::1]", "[::1]"}}) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(hostIPv6Aware(c.host), c.expected);
    }
}

TEST(NetUtilsTest, StripsDomainName)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    // Everything from the first dot on is dropped, so ".local" becomes empty.
    for (const Case& c : {Case{"host.example.com", "host"}, {"host", "host"}, {".local", ""}, {"", ""}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stripDomainName(c.name), c.expected);
    }
}

TEST(NetUtilsTest, ResolvesNamesIpv4First)
{
    // A numeric address with zone index 999 comes back as the single result with its text intact.
    const auto literal = addressToMultipleIps("fe80::1%999");
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal[0].toString(), "fe80::1%999");

    const auto local = addressToMultipleIps("localhost");
    ASSERT_FALSE(local.empty());
    EXPECT_FALSE(local.front().isV6());
    // seenV6 turns true at the first IPv6 result; any IPv4 result after that fails, which enforces
    // IPv4-first order.
    bool seenV6 = false;
    for (const IpAddress& address : local) {
        EXPECT_FALSE(seenV6 && !address.isV6()) << "IPv4 results come first";
        seenV6 = seenV6 || address.isV6();
    }
    EXPECT_EQ(addressToIp("localhost").toString(), "127.0.0.1");
    EXPECT_EQ(ipToHostName(*stringToIp("127.0.0.1")), "localhost");
}

TEST(NetUtilsTest, FailedLookupsStayOnTheMachine)
{
    // The resolver of a private network namespace answers nothing: an unknown name fails; an
    // address whose name cannot be asked for comes back in numeric form or as the resolver's
    // "try again" error, never as a name.
    const auto result = Vorn::Test::runInPrivateNetwork([] {
        std::string text;
        try {
            addressToIp("no-such-host.invalid");
            text = "resolved";
        } catch (const Socket::WinsockException&) {
            text = "unresolved";
        }
        try {
            return text + " " + ipToHostName(*stringToIp("192.0.2.254"));
        } catch (const Socket::WinsockException& e) {
            return text + " " + e.what();
        }
    });
    if (!result)
        GTEST_SKIP() << "a private network namespace needs root (CAP_SYS_ADMIN)";
    EXPECT_TRUE(*result == "unresolved 192.0.2.254" || *result == "unresolved Windows Sockets error | error=11002")
        << *result;
}

TEST(NetUtilsTest, FindsFreePorts)
{
    // Arguments are used ports, preferred port, then lowest and highest port of the range, both
    // inclusive.
    const std::set<int> used{1025, 1026, 8080};
    EXPECT_EQ(findFreeTcpPort(used, 8081, 1025, 1030), 8081); // preferred wins outside the range
    // 8080 is taken, so the lowest free port in 1025..1030 is chosen: 1025 and 1026 are used,
    // giving 1027.
    EXPECT_EQ(findFreeTcpPort(used, 8080, 1025, 1030), 1027); // a used preferred port falls back
    EXPECT_EQ(findFreeTcpPort(used, std::nullopt, 1025, 1027), 1027);
    // 1025..1026 is fully used and 5..4 is empty; both throw the same message.
    for (const auto& range : {std::pair{1025, 1026}, std::pair{5, 4}}) {
        try {
            findFreeTcpPort(used, std::nullopt, range.first, range.second);
            FAIL();
        } catch (const Vorn::GenericException& e) {
            EXPECT_STREQ(e.what(), "Cannot get a free network port");
        }
    }
    // The two-argument form, which reads live ports, also rejects an inverted range.
    EXPECT_THROW(findFreeTcpPort(5, 4), Vorn::GenericException);
}

TEST(NetUtilsTest, UsedPortsShowListenersOfBothFamilies)
{
    Socket::PassiveSocket listener;
    listener.listen(std::nullopt);
    // A second listener on IPv4 loopback, made directly with the socket API, so both the library
    // socket and a plain one must show up.
    const int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(v4, 1), 0);
    // bind used port 0, so getsockname reads back the port the kernel chose.
    socklen_t length = sizeof addr;
    ::getsockname(v4, reinterpret_cast<sockaddr*>(&addr), &length);

    const std::set<int> used = usedTcpPorts();
    EXPECT_TRUE(used.contains(listener.port()));
    EXPECT_TRUE(used.contains(ntohs(addr.sin_port)));
    // The two-argument form must skip the occupied listener port and return a port outside the
    // snapshot.
    const int free = findFreeTcpPort(listener.port(), listener.port() + 50);
    EXPECT_NE(free, listener.port());
    EXPECT_FALSE(used.contains(free));
    ::close(v4);
}

TEST(NetUtilsTest, ParsesKernelTcpTable)
{
    std::set<int> ports;
    // Local ports are read as hex after the colon: 07E8 is 2024, 1F90 is 8080, 0016 is 22. The
    // header is skipped, rows in both shown states are counted, the IPv6 row is included, and the
    // remote port D431 is ignored.
    ProcNetTcp::parse("  sl  local_address rem_address   st\n"
                      "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000\n"
                      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000\n"
                      "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A\n",
                      ports);
    EXPECT_EQ(ports, (std::set<int>{22, 2024, 8080}));
    // An unreadable table file throws rather than returning an empty set.
    EXPECT_THROW(ProcNetTcp::localPorts("/nonexistent"), Vorn::GenericException);
}

namespace {

// Tries an ICMP datagram socket first, then a raw one, and closes the first that opens; false
// means ping cannot be tested on this system.
bool icmpPermitted(int family)
{
    const int protocol = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
    for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = ::socket(family, type, protocol);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

} // namespace

TEST(PingTest, LoopbackAnswers)
{
    if (!icmpPermitted(AF_INET)) {
        GTEST_SKIP() << "neither an ICMP datagram socket (net.ipv4.ping_group_range) nor a raw socket "
                        "(CAP_NET_RAW) may be opened";
    }
    EXPECT_EQ(ping(*stringToIp("127.0.0.1"), std::chrono::milliseconds(2000)), IcmpStatus::Success);
    // IPv6 loopback is pinged only when an ICMPv6 socket can be opened.
    if (icmpPermitted(AF_INET6)) {
        EXPECT_EQ(ping(*stringToIp("::1"), std::chrono::milliseconds(2000)), IcmpStatus::Success);
    }
}

TEST(PingTest, SilentHostTimesOut)
{
    // In a private network namespace the documentation prefix is routed into the loopback
    // interface, where nobody holds the address: no reply within the time-out (or an unreachable
    // report), never success, and no packet leaves the machine.
    const auto result = Vorn::Test::runInPrivateNetwork([] {
        if (!icmpPermitted(AF_INET))
            return std::string("no icmp");
        // The status crosses the namespace boundary as text; "no icmp" keeps the skip case apart,
        // and stoul turns the text back into a number.
        return std::to_string(ping(*stringToIp("192.0.2.213"), std::chrono::milliseconds(300)));
    });
    if (!result)
        GTEST_SKIP() << "a private network namespace needs root (CAP_SYS_ADMIN)";
    if (*result == "no icmp")
        GTEST_SKIP() << "neither an ICMP datagram socket nor a raw socket (CAP_NET_RAW) may be opened";
    const unsigned long status = std::stoul(*result);
    EXPECT_TRUE(status == IcmpStatus::TimedOut || status == IcmpStatus::DestinationHostUnreachable ||
                status == IcmpStatus::DestinationNetUnreachable)
        << status;
}
