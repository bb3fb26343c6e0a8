/*
 * Tests address parsing and printing, equality of IPv4-mapped IPv6 addresses, the accessors for
 * each family, loopback detection, subnet arithmetic from an address and a prefix length, and the
 * JSON written for network adapters. Each table row is traced through stringToIp or the IpInfo to
 * SubnetInfo conversion, so a new case needs only a new row.
 */
#include <gtest/gtest.h>
#include <Vorn/Exception.h>
#include <Vorn/Net/AdapterInfo.h>
#include <Vorn/Net/Utils.h>

using namespace Vorn::Net;

TEST(IpAddressTest, ParsesAndPrintsAddresses)
{
    struct Case {
        const char* text;
        bool valid;
        bool v6;
        const char* printed;
    };
    // Printing compresses runs of zeros and drops leading zeros. Texts with three parts, an octet
    // over 255, a host name, nothing at all or brackets give no value.
    const Case cases[] = {
        {"10.0.0.1", true, false, "10.0.0.1"},
        {"0.0.0.0", true, false, "0.0.0.0"},
        {"255.255.255.255", true, false, "255.255.255.255"},
        {"::1", true, true, "::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", true, true, "2001:db8::1"},
        {"::ffff:10.0.0.1", true, false, "10.0.0.1"}, // mapped addresses become IPv4
        {"::FFFF:192.168.1.10", true, false, "192.168.1.10"},
        {"fe80::1%12", true, true, "fe80::1%12"},
        {"10.0.0", false, false, ""},
        {"10.0.0.256", false, false, ""},
        {"localhost", false, false, ""},
        {"", false, false, ""},
        {"[::1]", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = stringToIp(c.text);
        // ASSERT ends the case before an empty optional would be dereferenced.
        ASSERT_EQ(address.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(address->isV6(), c.v6);
            EXPECT_EQ(address->toString(), c.printed);
        }
    }
    // The zone after '%' becomes the numeric scope id.
    EXPECT_EQ(stringToIp("fe80::1%12")->scopeId(), 12u);
    // A default-built address is the all-zero IPv4 address.
    EXPECT_EQ(IpAddress().toString(), "0.0.0.0");
}

TEST(IpAddressTest, MappedAddressComparesAsIpv4)
{
    EXPECT_EQ(*stringToIp("::ffff:10.0.0.1"), *stringToIp("10.0.0.1"));
    EXPECT_EQ(stringToIp("::ffff:10.0.0.1")->toUint32(), 0x0A000001u);
    EXPECT_NE(*stringToIp("::1"), *stringToIp("127.0.0.1"));
}

TEST(IpAddressTest, FamilyAccessorsRefuseTheOtherFamily)
{
    EXPECT_THROW(stringToIp("::1")->toUint32(), Vorn::InvalidOperationException);
    EXPECT_THROW(stringToIp("1.2.3.4")->toBytesV6(), Vorn::InvalidOperationException);
    try {
        stringToIp("::1")->toUint32();
        ADD_FAILURE() << "no exception";
    } catch (const Vorn::InvalidOperationException& e) {
        // The message carries the source location where the exception was raised.
        EXPECT_NE(std::string(e.what()).find("file "), std::string::npos);
    }
}

TEST(IpAddressTest, LoopbackCoversWholeIpv4NetworkAndIpv6One)
{
    struct Case {
        const char* text;
        bool loopback;
    };
    for (const Case& c : {Case{"127.0.0.1", true},
                          {"127.0.0.2", true},
                          {"::1", true},
                          {"::ffff:127.0.0.5", true},
                          {"10.0.0.1", false},
                          {"::2", false},
                          {"128.0.0.1", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stringToIp(c.text)->isLoopback(), c.loopback);
    }
}

TEST(SubnetInfoTest, ComputesNetworkBroadcastAndMask)
{
    struct Case {
        const char* address;
        int prefix;
        const char* network;
        const char* broadcast;
        const char* mask;
        size_t nonHostIps;
    };
    const Case cases[] = {
        {"192.168.1.10", 24, "192.168.1.0", "192.168.1.255", "255.255.255.0", 2},
        {"192.168.1.10", 32, "192.168.1.10", "192.168.1.10", "255.255.255.255", 2},
        {"192.168.1.10", 0, "0.0.0.0", "255.255.255.255", "0.0.0.0", 2},
        {"10.1.2.3", 9, "10.0.0.0", "10.127.255.255", "255.128.0.0", 2},
        {"2001:db8::1234", 64, "2001:db8::", "2001:db8::ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff::", 1},
        {"2001:db8::1234", 128, "2001:db8::1234", "2001:db8::1234", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1},
        {"2001:db8::1234", 0, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
        const AdapterInfo::IpInfo info{*stringToIp(c.address), static_cast<uint8_t>(c.prefix)};
        const AdapterInfo::SubnetInfo subnet = info.subnetInfo();
        EXPECT_EQ(subnet.network.toString(), c.network);
        EXPECT_EQ(subnet.broadcast.toString(), c.broadcast);
        EXPECT_EQ(subnet.mask.toString(), c.mask);
        // IPv4 yields network and broadcast, the same address twice at /32; IPv6 yields only the
        // network.
        const auto nonHost = subnet.nonHostIps();
        ASSERT_EQ(nonHost.size(), c.nonHostIps);
        EXPECT_EQ(nonHost.front(), subnet.network);
        EXPECT_EQ(nonHost.back(), c.nonHostIps == 2 ? subnet.broadcast : subnet.network);
    }
}

TEST(SubnetInfoTest, RejectsPrefixLongerThanTheFamily)
{
    // Each prefix is one above its family's bit count.
    const AdapterInfo::IpInfo v4{*stringToIp("10.0.0.1"), 33};
    const AdapterInfo::IpInfo v6{*stringToIp("::1"), 129};
    try {
        v4.subnetInfo();
        FAIL();
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Can not convert IpInfo to SubnetInfo - prefixLength > 32 in case of IPv4.");
    }
    try {
        v6.subnetInfo();
        FAIL();
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Can not convert IpInfo to SubnetInfo - prefixLength > 128 in case of IPv6.");
    }
    AdapterInfo adapter;
    adapter.ipAddresses.push_back({*stringToIp("10.0.0.1"), 8});
    adapter.ipsV6.push_back(v6);
    // subnetInfos converts every address in both lists, so one bad prefix fails the whole call;
    // once fixed it returns one entry per address.
    EXPECT_THROW(adapter.subnetInfos(), Vorn::InvalidOperationException);
    adapter.ipsV6.front().prefixLength = 64;
    EXPECT_EQ(adapter.subnetInfos().size(), 2u);
}

TEST(AdapterInfoTest, WritesJson)
{
    AdapterInfo adapter;
    adapter.name = "eth\"0";
    adapter.interfaceIndex = 4;
    adapter.type = 6;
    adapter.macAddress = 112394521950;
    adapter.ipAddresses.push_back({*stringToIp("192.168.1.10"), 24});
    adapter.ipsV6.push_back({*stringToIp("fd00::2"), 64});
    EXPECT_EQ(adapter.ipAddresses[0].toJson(), R"({"ip":3232235786,"mask":4294967040})");
    EXPECT_EQ(adapter.toJson(), R"({"ipAddresses":[{"ip":3232235786,"mask":4294967040}],)"
                                R"("ipsV6":[{"ip":"fd00::2","prefixLength":64}],"name":"eth\"0",)"
                                R"("interfaceIndex":4,"type":6,"macAddress":112394521950})");
}
