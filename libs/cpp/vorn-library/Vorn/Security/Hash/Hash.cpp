/*
 * Holds a digest in a fixed 64-byte array and prints its first size bytes as lower-case hex or
 * Base64; the constructor bounds size so neither printer reads past the array.
 */
#include <Vorn/Security/Hash/Hash.h>

#include <Vorn/detail/Hex.h>
#include <Vorn/Encoding/Base64.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

namespace Vorn::Security::Hash {

Hash::Hash(int size) : m_size(size)
{
    if (size < 0 || size > MaxSize)
        throw ArgumentException(format("Digest size out of range | size=%d", size));
}

std::string Hash::toHex() const
{
    return Vorn::detail::toHexLower(m_bytes, static_cast<size_t>(m_size));
}

std::string Hash::toBase64() const
{
    return Encoding::base64Encode(m_bytes, static_cast<size_t>(m_size));
}

} // namespace Vorn::Security::Hash
