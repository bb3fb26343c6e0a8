#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <Vorn/Export.h>

namespace boost::asio::ip {
class address;
class address_v6;
} // namespace boost::asio::ip

namespace Vorn::Net {

/// An IPv4 or IPv6 address with its text form, computed once. Every constructor turns an
/// IPv4-mapped IPv6 address (::ffff:a.b.c.d) into the IPv4 address, so a value is never mapped.
/// A plain value: copy it freely between threads.
class VORN_API IpAddress {
public:
    using V6Bytes = std::array<uint8_t, 16>;

    /// The IPv4 address 0.0.0.0.
    IpAddress();
    explicit IpAddress(const boost::asio::ip::address& address);
    explicit IpAddress(const boost::asio::ip::address_v6& address);

    /// From a host-order IPv4 number.
    static IpAddress fromV4(uint32_t hostOrder);
    /// From the sixteen IPv6 bytes and a scope id (normalised like every constructor).
    static IpAddress fromV6(const V6Bytes& bytes, uint32_t scopeId = 0);

    bool isV6() const { return m_v6; }
    const std::string& toString() const { return m_text; }

    /// The IPv4 address as a host-order number; throws InvalidOperationException on IPv6.
    uint32_t toUint32() const;
    /// The sixteen IPv6 bytes; throws InvalidOperationException on IPv4.
    V6Bytes toBytesV6() const;
    uint32_t scopeId() const { return m_scopeId; }

    /// 127.0.0.0/8 or ::1.
    bool isLoopback() const;

    boost::asio::ip::address toAsio() const;

    bool operator==(const IpAddress& other) const
    {
        return m_v6 == other.m_v6 && m_bytes == other.m_bytes && m_scopeId == other.m_scopeId;
    }
    bool operator!=(const IpAddress& other) const { return !(*this == other); }

private:
    void assign(const boost::asio::ip::address& address);

    bool m_v6 = false;
    V6Bytes m_bytes{}; // IPv4 uses the first four bytes, network order
    uint32_t m_scopeId = 0;
    std::string m_text;
};

} // namespace Vorn::Net
