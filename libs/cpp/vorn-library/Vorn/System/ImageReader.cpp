/*
 * Bounds-checked little-endian reads over an image stream whose length is taken once at
 * construction; any out-of-bounds or short read throws through corrupted().
 */
#include <Vorn/Exception.h>
#include <Vorn/System/ImageReader.h>

namespace Vorn::System {

ImageReader::ImageReader(IO::IStream& stream, std::string corruptedMessage)
    : m_stream(stream), m_corruptedMessage(std::move(corruptedMessage)),
      m_length(static_cast<uint64_t>(stream.getLength()))
{
}

bool ImageReader::fits(uint64_t offset, uint64_t size) const
{
    // Subtracting instead of adding offset and size cannot wrap: with length 100, offset 98 and
    // size 4 gives 4 <= 2, false.
    return offset <= m_length && size <= m_length - offset;
}

void ImageReader::read(uint64_t offset, void* buffer, uint64_t size)
{
    if (!fits(offset, size)) {
        corrupted();
    }
    m_stream.seek(static_cast<int64_t>(offset), IO::SeekMode::BEGIN);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    // A read may return part of the request; zero means the stream ended early.
    while (done < size) {
        const uint64_t got = m_stream.read(out + done, size - done);
        if (got == 0) {
            corrupted();
        }
        done += got;
    }
}

std::vector<uint8_t> ImageReader::bytes(uint64_t offset, uint64_t size)
{
    // Checked before allocating, so a huge size from a crafted header throws instead of allocating
    // the vector.
    if (!fits(offset, size)) {
        corrupted();
    }
    std::vector<uint8_t> result(size);
    read(offset, result.data(), size);
    return result;
}

uint16_t ImageReader::u16(uint64_t offset)
{
    uint8_t b[2];
    read(offset, b, sizeof b);
    return le16(b);
}

uint32_t ImageReader::u32(uint64_t offset)
{
    uint8_t b[4];
    read(offset, b, sizeof b);
    return le32(b);
}

uint64_t ImageReader::u64(uint64_t offset)
{
    uint8_t b[8];
    read(offset, b, sizeof b);
    return le64(b);
}

void ImageReader::corrupted() const
{
    throw InvalidOperationException(m_corruptedMessage);
}

} // namespace Vorn::System
