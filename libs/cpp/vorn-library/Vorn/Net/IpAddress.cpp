/*
 * Wraps a Boost.Asio address as a 16-byte array, a family flag, a scope id and a text form made
 * once. Every constructor and factory goes through assign(), which unmaps IPv4-mapped IPv6
 * addresses first, so operator== compares normalised values. Accessors tied to one family throw on
 * the other, and toAsio() rebuilds an Asio address from the stored bytes.
 */
#include <Vorn/Net/IpAddress.h>

#include <boost/asio/ip/address.hpp>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

namespace Vorn::Net {

namespace asio_ip = boost::asio::ip;

namespace {

// The message names this source file and the caller's line, which each caller passes as __LINE__.
[[noreturn]] void throwWrongFamily(int line)
{
    throw InvalidOperationException(format("file %s (%d)", __FILE__, line));
}

} // namespace

IpAddress::IpAddress()
{
    assign(asio_ip::address_v4::any());
}

IpAddress::IpAddress(const asio_ip::address& address)
{
    assign(address);
}

IpAddress::IpAddress(const asio_ip::address_v6& address)
{
    assign(asio_ip::address(address));
}

IpAddress IpAddress::fromV4(uint32_t hostOrder)
{
    return IpAddress(asio_ip::address(asio_ip::address_v4(hostOrder)));
}

IpAddress IpAddress::fromV6(const V6Bytes& bytes, uint32_t scopeId)
{
    return IpAddress(asio_ip::address_v6(bytes, scopeId));
}

void IpAddress::assign(const asio_ip::address& given)
{
    asio_ip::address address = given;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio_ip::make_address_v4(asio_ip::v4_mapped, address.to_v6());
    }
    // Cleared first so that an IPv4 value leaves bytes 4 to 15 zero, which operator== needs
    // because it compares the whole array.
    m_bytes.fill(0);
    m_v6 = address.is_v6();
    if (m_v6) {
        m_bytes = address.to_v6().to_bytes();
        m_scopeId = address.to_v6().scope_id();
    } else {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), m_bytes.begin());
        m_scopeId = 0;
    }
    m_text = address.to_string();
}

uint32_t IpAddress::toUint32() const
{
    if (m_v6) {
        throwWrongFamily(__LINE__);
    }
    return static_cast<uint32_t>(m_bytes[0]) << 24 | static_cast<uint32_t>(m_bytes[1]) << 16 |
           static_cast<uint32_t>(m_bytes[2]) << 8 | m_bytes[3];
}

IpAddress::V6Bytes IpAddress::toBytesV6() const
{
    if (!m_v6) {
        throwWrongFamily(__LINE__);
    }
    return m_bytes;
}

bool IpAddress::isLoopback() const
{
    if (!m_v6) {
        return m_bytes[0] == 127;
    }
    static const V6Bytes loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return m_bytes == loopback;
}

asio_ip::address IpAddress::toAsio() const
{
    if (m_v6) {
        return asio_ip::address(asio_ip::address_v6(m_bytes, m_scopeId));
    }
    // This branch is IPv4 only, so toUint32 cannot throw here.
    return asio_ip::address(asio_ip::address_v4(toUint32()));
}

} // namespace Vorn::Net
