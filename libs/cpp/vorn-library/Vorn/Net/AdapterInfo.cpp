/*
 * Derives the network, broadcast and mask of an address entry from its address and prefix length,
 * and writes adapters and their entries as JSON text. IpInfo::subnetInfo does the bit arithmetic,
 * and v4Mask is shared with IpInfo::toJson. AdapterInfo::subnetInfos and AdapterInfo::toJson walk
 * the IPv4 list first, then the IPv6 list.
 */
#include <Vorn/Net/AdapterInfo.h>

#include <cinttypes>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Writer.h>

namespace Vorn::Net {

namespace {

// Sets the top prefixLength bits, so length 24 gives 0xFFFFFF00 and length 32 gives all ones. Both
// callers keep the length at 32 or less before calling.
uint32_t v4Mask(uint8_t prefixLength)
{
    // A shift by 32 is undefined, so length 0 is its own case.
    return prefixLength == 0 ? 0u : ~uint32_t{0} << (32 - prefixLength);
}

// Joins the toJson of each entry with commas inside brackets, so an empty list gives "[]".
std::string jsonArray(const std::vector<AdapterInfo::IpInfo>& entries)
{
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += entries[i].toJson();
    }
    return out + "]";
}

} // namespace

std::vector<IpAddress> AdapterInfo::SubnetInfo::nonHostIps() const
{
    if (network.isV6()) {
        return {network};
    }
    return {network, broadcast};
}

AdapterInfo::SubnetInfo AdapterInfo::IpInfo::subnetInfo() const
{
    SubnetInfo info;
    if (!address.isV6()) {
        if (prefixLength > 32) {
            throw InvalidOperationException(
                "Can not convert IpInfo to SubnetInfo - prefixLength > 32 in case of IPv4.");
        }
        const uint32_t mask = v4Mask(prefixLength);
        const uint32_t network = address.toUint32() & mask;
        info.network = IpAddress::fromV4(network);
        info.broadcast = IpAddress::fromV4(network | ~mask);
        info.mask = IpAddress::fromV4(mask);
        return info;
    }
    if (prefixLength > 128) {
        throw InvalidOperationException("Can not convert IpInfo to SubnetInfo - prefixLength > 128 in case of IPv6.");
    }
    IpAddress::V6Bytes mask{};
    // Sets the first prefixLength bits, taking the most significant bit of each byte first. Length
    // 68 fills bytes 0 to 7 and puts 0xF0 in byte 8.
    for (int bit = 0; bit < prefixLength; ++bit) {
        mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    const IpAddress::V6Bytes bytes = address.toBytesV6();
    IpAddress::V6Bytes network{};
    IpAddress::V6Bytes broadcast{};
    // The network keeps only the prefix bits, and the broadcast sets every bit after them, which
    // is the last address of the prefix.
    for (size_t i = 0; i < bytes.size(); ++i) {
        network[i] = bytes[i] & mask[i];
        broadcast[i] = network[i] | static_cast<uint8_t>(~mask[i]);
    }
    info.network = IpAddress::fromV6(network);
    info.broadcast = IpAddress::fromV6(broadcast);
    info.mask = IpAddress::fromV6(mask);
    return info;
}

std::string AdapterInfo::IpInfo::toJson() const
{
    if (!address.isV6()) {
        // Writes IPv4 address and mask as plain numbers. A prefix over 32 is written as an
        // all-ones mask here, where subnetInfo would throw.
        return format("{\"ip\":%" PRIu32 ",\"mask\":%" PRIu32 "}", address.toUint32(),
                      prefixLength > 32 ? ~uint32_t{0} : v4Mask(prefixLength));
    }
    return format("{\"ip\":%s,\"prefixLength\":%u}", Vorn::Json::encodeString(address.toString()).c_str(),
                  static_cast<unsigned>(prefixLength));
}

std::vector<AdapterInfo::SubnetInfo> AdapterInfo::subnetInfos() const
{
    std::vector<SubnetInfo> result;
    // If any entry has a prefix too long for its family, subnetInfo throws, so the whole call
    // throws and no partial list is returned.
    for (const IpInfo& entry : ipAddresses) {
        result.push_back(entry.subnetInfo());
    }
    for (const IpInfo& entry : ipsV6) {
        result.push_back(entry.subnetInfo());
    }
    return result;
}

std::string AdapterInfo::toJson() const
{
    // The MAC goes out as one decimal number, not in colon form.
    return format("{\"ipAddresses\":%s,\"ipsV6\":%s,\"name\":%s,\"interfaceIndex\":%" PRIu32 ",\"type\":%" PRIu32
                  ",\"macAddress\":%" PRIu64 "}",
                  jsonArray(ipAddresses).c_str(), jsonArray(ipsV6).c_str(), Vorn::Json::encodeString(name).c_str(),
                  interfaceIndex, type, macAddress);
}

} // namespace Vorn::Net
