/*
 * Reads the machine's interfaces through getifaddrs and the class/net folder under a system root,
 * and turns them into a snapshot of the adapters that are up. readRaw merges the getifaddrs
 * entries into one RawInterface per name, in first-seen order, and adds the ARPHRD type and
 * wireless flag from files. fromRaw sorts the records by index, drops loopback and interfaces that
 * are not running, and splits addresses by family; instance chains the two. getBestAdapter asks
 * the kernel for the source address toward a destination and finds the adapter holding it.
 */
#include <Vorn/Net/Adapters.h>

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <Vorn/Net/detail/SockAddr.h>
#include <Vorn/Win32Exception.h>

namespace Vorn::Net {

namespace {

uint8_t prefixFromMask(const sockaddr* mask)
{
    if (mask == nullptr) {
        return 0;
    }
    int bits = 0;
    if (mask->sa_family == AF_INET) {
        bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    } else if (mask->sa_family == AF_INET6) {
        for (const uint8_t byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
            bits += std::popcount(byte);
        }
    }
    return static_cast<uint8_t>(bits);
}

// Owns the getifaddrs list for the length of readRaw. The destructor frees it even when walking
// the list throws, and deleting the copy operations makes sure it is freed only once.
class IfAddrs {
public:
    IfAddrs()
    {
        if (getifaddrs(&m_list) != 0) {
            throw Win32Exception::lastError("getifaddrs");
        }
    }
    ~IfAddrs() { freeifaddrs(m_list); }
    IfAddrs(const IfAddrs&) = delete;
    IfAddrs& operator=(const IfAddrs&) = delete;
    const ifaddrs* begin() const { return m_list; }

private:
    ifaddrs* m_list = nullptr;
};

} // namespace

// Ethernet is split by the wireless flag, and any ARPHRD value not listed, including -1, maps to
// 1.
uint32_t Adapters::interfaceType(int arphrdType, bool wireless)
{
    switch (arphrdType) {
    case ARPHRD_ETHER:
        return wireless ? 71 : 6;
    case ARPHRD_LOOPBACK:
        return 24;
    case ARPHRD_PPP:
        return 23;
    case ARPHRD_INFINIBAND:
        return 199;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:
        return 131;
    default:
        return 1;
    }
}

// Shifts each byte in from the right, so bytes 00 1A 2B give 0x1A2B and an empty vector gives 0.
// readRaw caps the vector at eight bytes so nothing is shifted out.
uint64_t Adapters::macFromBytes(const std::vector<uint8_t>& bytes)
{
    uint64_t mac = 0;
    for (const uint8_t byte : bytes) {
        mac = mac << 8 | byte;
    }
    return mac;
}

std::vector<Adapters::RawInterface> Adapters::readRaw(const std::filesystem::path& sysRoot)
{
    IfAddrs list;
    std::map<std::string, RawInterface> byName;
    std::vector<std::string> order;
    // getifaddrs gives one entry per address, so a name shows up several times. The first sighting
    // creates the record, fills in its name and its if_nametoindex index, and gives it a place in
    // order.
    auto entry = [&](const char* name) -> RawInterface& {
        auto it = byName.find(name);
        if (it == byName.end()) {
            it = byName.emplace(name, RawInterface{}).first;
            it->second.name = name;
            it->second.index = if_nametoindex(name);
            order.push_back(name);
        }
        return it->second;
    };
    for (const ifaddrs* ifa = list.begin(); ifa != nullptr; ifa = ifa->ifa_next) {
        RawInterface& raw = entry(ifa->ifa_name);
        // Each entry for the interface overwrites the flags. Up needs both IFF_UP and IFF_RUNNING.
        raw.up = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
        raw.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        if (ifa->ifa_addr == nullptr) {
            continue;
        }
        // The link-layer address arrives as AF_PACKET. An all-zero address is cleared so that
        // macFromBytes yields 0 for it.
        if (ifa->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            raw.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
            if (std::all_of(raw.hardwareAddress.begin(), raw.hardwareAddress.end(), [](uint8_t b) { return b == 0; })) {
                raw.hardwareAddress.clear();
            }
        } else if (auto address = detail::fromSockaddr(ifa->ifa_addr)) {
            raw.addresses.push_back({*address, prefixFromMask(ifa->ifa_netmask)});
        }
    }
    std::vector<RawInterface> result;
    // Walking names in first-seen order keeps the system order. A missing or unreadable type file
    // leaves -1, and an error from exists counts as not wireless.
    for (const std::string& name : order) {
        RawInterface raw = byName[name];
        const std::filesystem::path folder = sysRoot / "class/net" / name;
        std::ifstream typeFile(folder / "type");
        if (!(typeFile >> raw.arphrdType)) {
            raw.arphrdType = -1;
        }
        std::error_code ec;
        raw.wireless = std::filesystem::exists(folder / "wireless", ec);
        result.push_back(std::move(raw));
    }
    return result;
}

Adapters Adapters::fromRaw(std::vector<RawInterface> interfaces)
{
    // stable_sort keeps readRaw's order among equal indexes, such as several interfaces left at 0
    // when if_nametoindex failed.
    std::stable_sort(interfaces.begin(), interfaces.end(),
                     [](const RawInterface& a, const RawInterface& b) { return a.index < b.index; });
    Adapters snapshot;
    for (const RawInterface& raw : interfaces) {
        const uint32_t type = interfaceType(raw.arphrdType, raw.wireless);
        // 24 is what interfaceType gives ARPHRD_LOOPBACK, so a loopback device without
        // IFF_LOOPBACK is dropped as well.
        if (raw.loopback || type == 24 || !raw.up) {
            continue;
        }
        AdapterInfo info;
        info.name = raw.name;
        info.interfaceIndex = raw.index;
        info.type = type;
        info.macAddress = macFromBytes(raw.hardwareAddress);
        // Each address goes to the list of its family, and both lists keep system order.
        for (const AdapterInfo::IpInfo& address : raw.addresses) {
            (address.address.isV6() ? info.ipsV6 : info.ipAddresses).push_back(address);
        }
        snapshot.m_adapters.push_back(std::move(info));
    }
    return snapshot;
}

std::shared_ptr<Adapters> Adapters::instance()
{
    // Each call reads the system afresh; nothing is cached between calls.
    return std::make_shared<Adapters>(fromRaw(readRaw()));
}

std::optional<AdapterInfo> Adapters::getBestAdapter(const IpAddress& destination) const
{
    // Connecting a datagram socket makes the kernel pick the route and the source address
    // without sending anything; the adapter holding that source address is the best one.
    const int family = destination.isV6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw Win32Exception::lastError("socket");
    }
    sockaddr_storage storage{};
    const socklen_t length = detail::toSockaddr(destination, 9, storage);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        const int err = errno;
        ::close(fd);
        // These errors mean there is no route to the destination and are answered as empty; any
        // other error throws. The socket is closed before either.
        if (err == ENETUNREACH || err == EHOSTUNREACH || err == EINVAL) {
            return std::nullopt;
        }
        throw Win32Exception::fromErrno(err, "connect");
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        throw Win32Exception::fromErrno(err, "getsockname");
    }
    // The source address is matched against every entry of every adapter, IPv4 list first. A
    // source that fromSockaddr cannot convert, or one on a filtered-out interface such as
    // loopback, gives empty.
    const std::optional<IpAddress> source = detail::fromSockaddr(reinterpret_cast<sockaddr*>(&local));
    for (const AdapterInfo& adapter : m_adapters) {
        for (const auto* list : {&adapter.ipAddresses, &adapter.ipsV6}) {
            for (const AdapterInfo::IpInfo& entry : *list) {
                if (source && entry.address == *source) {
                    return adapter;
                }
            }
        }
    }
    return std::nullopt;
}

std::string Adapters::toJson() const
{
    // With no adapters this gives {"adapters":[]}.
    std::string out = "{\"adapters\":[";
    for (size_t i = 0; i < m_adapters.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += m_adapters[i].toJson();
    }
    return out + "]}";
}

} // namespace Vorn::Net
