#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <Vorn/IO/IStream.h>

namespace Vorn::System {

/// Bounded reads from an executable image on a stream: every read must lie inside the stream's
/// length and return all its bytes, otherwise it throws InvalidOperationException with the
/// image format's "corrupted" text. A crafted or truncated file therefore never feeds
/// unread bytes into a header parse.
class ImageReader {
public:
    ImageReader(IO::IStream& stream, std::string corruptedMessage);

    uint64_t length() const { return m_length; }
    /// Whether `size` bytes at `offset` lie inside the stream.
    bool fits(uint64_t offset, uint64_t size) const;
    void read(uint64_t offset, void* buffer, uint64_t size);
    std::vector<uint8_t> bytes(uint64_t offset, uint64_t size);
    uint16_t u16(uint64_t offset);
    uint32_t u32(uint64_t offset);
    uint64_t u64(uint64_t offset);
    [[noreturn]] void corrupted() const;

private:
    IO::IStream& m_stream;
    std::string m_corruptedMessage;
    uint64_t m_length;
};

/// Little-endian values from a byte buffer.
inline uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t* p)
{
    return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}
inline uint64_t le64(const uint8_t* p)
{
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

} // namespace Vorn::System
