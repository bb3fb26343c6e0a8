#pragma once

// Hexadecimal digits both ways, for the parsers and the printers that need them (internal).

#include <Vorn/Encoding/Charsets.h>

#include <cstddef>
#include <string>

namespace Vorn::detail {

/// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// Two lower-case digits a byte.
inline std::string toHexLower(const unsigned char* bytes, size_t count)
{
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += Encoding::int2hexSmallLUT[bytes[i] >> 4];
        text += Encoding::int2hexSmallLUT[bytes[i] & 0x0f];
    }
    return text;
}

} // namespace Vorn::detail
