#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <Vorn/Net/IpAddress.h>

namespace Vorn::Net {

/// One network adapter that is up, with its unicast addresses.
struct VORN_API AdapterInfo {
    /// The network, broadcast (last address of the prefix) and mask of one address entry.
    struct VORN_API SubnetInfo {
        IpAddress network;
        IpAddress broadcast;
        IpAddress mask;

        /// IPv4: network and broadcast, in that order; IPv6: the network address alone.
        std::vector<IpAddress> nonHostIps() const;
    };

    struct VORN_API IpInfo {
        IpAddress address;
        uint8_t prefixLength = 0;

        /// Throws InvalidOperationException for a prefix longer than the family allows.
        SubnetInfo subnetInfo() const;
        std::string toJson() const;
    };

    std::vector<IpInfo> ipAddresses; // IPv4, in system order
    std::vector<IpInfo> ipsV6;       // IPv6 (scope id dropped), in system order
    std::string name;
    uint32_t interfaceIndex = 0;
    uint32_t type = 0;       // the interface type numbers Windows uses: 6 Ethernet, 71 wireless...
    uint64_t macAddress = 0; // hardware address bytes, first byte most significant; 0 when none

    /// subnetInfo() of every IPv4 entry, then of every IPv6 entry.
    std::vector<SubnetInfo> subnetInfos() const;
    std::string toJson() const;
};

} // namespace Vorn::Net
