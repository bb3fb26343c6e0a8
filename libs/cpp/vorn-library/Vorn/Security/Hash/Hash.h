#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::Security::Hash {

/// A finished message digest: up to 64 bytes and their count, printable as hex or Base64.
class VORN_API Hash {
public:
    static constexpr int MaxSize = 64;

    /// Throws ArgumentException for a size outside 0..64.
    explicit Hash(int size);

    unsigned char* hashBufferForWriting() { return m_bytes; }
    const unsigned char* hash() const { return m_bytes; }
    int size() const { return m_size; }

    /// Two lower-case hexadecimal digits per byte, high nibble first.
    std::string toHex() const;
    /// Standard Base64 with padding.
    std::string toBase64() const;

private:
    unsigned char m_bytes[MaxSize] = {};
    int32_t m_size = 0;
};

} // namespace Vorn::Security::Hash
