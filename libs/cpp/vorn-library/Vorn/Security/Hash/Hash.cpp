#include <Vorn/Security/Hash/Hash.h>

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
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(static_cast<size_t>(m_size) * 2);
    for (int i = 0; i < m_size; ++i) {
        text += digits[m_bytes[i] >> 4];
        text += digits[m_bytes[i] & 0x0f];
    }
    return text;
}

std::string Hash::toBase64() const
{
    return Encoding::base64Encode(m_bytes, static_cast<size_t>(m_size));
}

} // namespace Vorn::Security::Hash
