/*
 * Tests the adapter snapshot. fromRaw filters and orders hand-built interface records, and the
 * live instance is compared with the output of the ip command and checked for route lookups. An
 * adapter is listed only when it is up and not loopback, sorted by interface index, with IPv4
 * addresses in ipAddresses and IPv6 addresses in ipsV6.
 */
#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <set>
#include <sstream>
#include <support/TestSupport.h>
#include <Vorn/Net/Adapters.h>
#include <Vorn/Net/Utils.h>

using namespace Vorn::Net;

namespace {

// Sets only the fields every case shares; addresses, hardware address and the wireless flag keep
// RawInterface's defaults unless the caller fills them.
Adapters::RawInterface raw(const std::string& name, uint32_t index, bool up, bool loopback, int type)
{
    Adapters::RawInterface r;
    r.name = name;
    r.index = index;
    r.up = up;
    r.loopback = loopback;
    r.arphrdType = type;
    return r;
}

} // namespace

TEST(AdaptersTest, ListsOnlyAdaptersThatAreUpInIndexOrder)
{
    auto eth = raw("eth0", 4, true, false, ARPHRD_ETHER);
    eth.hardwareAddress = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    eth.addresses = {{*stringToIp("192.0.2.2"), 24}, {*stringToIp("fd00::2"), 64}, {*stringToIp("10.0.0.1"), 8}};
    auto wifi = raw("wlan0", 3, true, false, ARPHRD_ETHER);
    wifi.wireless = true;
    const Adapters snapshot =
        Adapters::fromRaw({eth, raw("lo", 1, true, true, ARPHRD_LOOPBACK), raw("down0", 2, false, false, ARPHRD_ETHER),
                           wifi, raw("tun0", 7, true, false, ARPHRD_NONE)});
    const auto list = snapshot.adapters();
    // Of the five records, lo is dropped as loopback and down0 as not up. The rest sort by index
    // 3, 4, 7, so wlan0 comes before eth0 even though it was given after it.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "wlan0");
    EXPECT_EQ(list[0].type, 71u);
    EXPECT_TRUE(list[0].ipAddresses.empty()); // up without addresses is still listed
    EXPECT_EQ(list[0].macAddress, 0u);
    EXPECT_EQ(list[1].name, "eth0");
    EXPECT_EQ(list[1].type, 6u);
    EXPECT_EQ(list[1].interfaceIndex, 4u);
    // The six hardware bytes read as one big-endian number: 0x001A2B3C4D5E is 112394521950.
    EXPECT_EQ(list[1].macAddress, 112394521950u);
    // The IPv6 address goes to ipsV6, leaving the two IPv4 addresses in the order given, so index
    // 1 is 10.0.0.1.
    ASSERT_EQ(list[1].ipAddresses.size(), 2u);
    EXPECT_EQ(list[1].ipAddresses[1].address.toString(), "10.0.0.1");
    ASSERT_EQ(list[1].ipsV6.size(), 1u);
    EXPECT_EQ(list[2].type, 131u);
}

TEST(AdaptersTest, MatchesIpAddrOfTheMachine)
{
    // `ip -o addr` lists every address of every interface; the snapshot must hold the same
    // addresses for each interface that is up (loopback excluded).
    const Vorn::Test::ChildResult ip = Vorn::Test::runChild({"/usr/bin/ip", "-o", "addr"});
    ASSERT_EQ(ip.exitCode, 0) << ip.err;
    const Vorn::Test::ChildResult links = Vorn::Test::runChild({"/usr/bin/ip", "-o", "link"});
    std::set<std::string> upLinks;
    std::istringstream linkLines(links.out);
    std::string line;
    while (std::getline(linkLines, line)) {
        std::istringstream fields(line);
        std::string index, name, flags;
        fields >> index >> name >> flags;
        // ip ends the name with ':' and may add an '@' suffix; both are cut off so the name
        // matches the snapshot's.
        name = name.substr(0, name.find_first_of("@:"));
        // Requiring '<' or ',' before UP keeps LOWER_UP alone from counting. Both flags must
        // appear for a link to be taken as up.
        if ((flags.find("<UP") != std::string::npos || flags.find(",UP") != std::string::npos) &&
            flags.find("LOWER_UP") != std::string::npos) {
            upLinks.insert(name);
        }
    }
    std::set<std::string> expected;
    std::istringstream lines(ip.out);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, name, family, cidr;
        fields >> index >> name >> family >> cidr;
        const auto at = name.find('@');
        if (at != std::string::npos) {
            name.resize(at);
        }
        if (name == "lo" || !upLinks.contains(name)) {
            continue;
        }
        const auto slash = cidr.find('/');
        // The address is the text before the prefix slash and before any '%' suffix, so it
        // compares with what toString gives back.
        auto address = stringToIp(cidr.substr(0, slash).substr(0, cidr.find('%')));
        ASSERT_TRUE(address) << cidr;
        // Keys take the form "name address/prefix", built the same way for the snapshot below so
        // the two sets compare directly.
        expected.insert(name + " " + address->toString() + "/" + cidr.substr(slash + 1));
    }
    std::set<std::string> actual;
    for (const AdapterInfo& adapter : Adapters::instance()->adapters()) {
        EXPECT_NE(adapter.name, "lo");
        // The IPv4 and IPv6 lists feed the same set, as ip lists both families together.
        for (const auto* list : {&adapter.ipAddresses, &adapter.ipsV6}) {
            for (const AdapterInfo::IpInfo& entry : *list) {
                actual.insert(adapter.name + " " + entry.address.toString() + "/" + std::to_string(entry.prefixLength));
            }
        }
    }
    EXPECT_EQ(actual, expected);
}

TEST(AdaptersTest, BestAdapterFollowsTheRoute)
{
    const auto snapshot = Adapters::instance();
    // Only the loopback interface routes toward 127.0.0.1, and it is never listed.
    EXPECT_FALSE(snapshot->getBestAdapter(*stringToIp("127.0.0.1")).has_value());
    const auto list = snapshot->adapters();
    for (const AdapterInfo& adapter : list) {
        if (!adapter.ipAddresses.empty()) {
            // An address inside the adapter's own subnet routes through it.
            const auto subnet = adapter.ipAddresses.front().subnetInfo();
            const auto inside = IpAddress::fromV4(subnet.network.toUint32() + 1);
            const auto best = snapshot->getBestAdapter(inside);
            ASSERT_TRUE(best.has_value());
            EXPECT_EQ(best->interfaceIndex, adapter.interfaceIndex);
        }
    }
    // A destination no route leads to is an empty answer, not an error.
    const Adapters empty = Adapters::fromRaw({});
    // An empty snapshot has no adapter to pick, so the lookup must return without throwing.
    EXPECT_NO_THROW(empty.getBestAdapter(*stringToIp("ff02::1:2")));
    EXPECT_EQ(empty.toJson(), R"({"adapters":[]})");
}
