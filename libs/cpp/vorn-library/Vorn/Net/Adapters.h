#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <Vorn/Net/AdapterInfo.h>

namespace Vorn::Net {

/// A snapshot of the machine's network adapters that are up (loopback left out), read from
/// getifaddrs and /sys/class/net. Each instance() call reads afresh; snapshots are plain values.
class VORN_API Adapters {
public:
    /// One interface as the system reports it, before filtering.
    struct RawInterface {
        std::string name;
        uint32_t index = 0;
        bool up = false;       // IFF_UP and IFF_RUNNING
        bool loopback = false; // IFF_LOOPBACK
        int arphrdType = -1;   // /sys/class/net/<if>/type, -1 when unknown
        bool wireless = false; // /sys/class/net/<if>/wireless exists
        std::vector<uint8_t> hardwareAddress;
        std::vector<AdapterInfo::IpInfo> addresses; // both families, in system order
    };

    static std::shared_ptr<Adapters> instance();
    /// Builds a snapshot from raw records: filters, orders by index and maps the types.
    static Adapters fromRaw(std::vector<RawInterface> interfaces);
    /// Reads the raw records of the machine; `sysRoot` is where the class/net folder lives.
    static std::vector<RawInterface> readRaw(const std::filesystem::path& sysRoot = "/sys");

    /// The Windows interface type number for an ARPHRD value.
    static uint32_t interfaceType(int arphrdType, bool wireless);
    /// The hardware address bytes as one number, first byte most significant.
    static uint64_t macFromBytes(const std::vector<uint8_t>& bytes);

    std::vector<AdapterInfo> adapters() const { return m_adapters; }
    /// The adapter that routes toward the destination, or empty when none of this snapshot does.
    std::optional<AdapterInfo> getBestAdapter(const IpAddress& destination) const;
    std::string toJson() const;

private:
    Adapters() = default;

    std::vector<AdapterInfo> m_adapters;
};

} // namespace Vorn::Net
