/*
 * A byte stream over one buffer that is either owned or borrowed. An owned buffer starts as null
 * and is resized with realloc to exactly the highest byte written. A borrowed one is only read and
 * never freed. close frees only owned memory. Every path keeps the position between 0 and the
 * length, so peek and write need no underflow checks.
 */
#include <Vorn/Exception.h>
#include <Vorn/IO/MemoryStream.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace Vorn::IO {

MemoryStream::MemoryStream(const char* text)
{
    // text must be non-null. The terminator is not part of the length, and the stream is
    // read-only.
    open(text, std::strlen(text));
}

MemoryStream::~MemoryStream()
{
    close();
}

void MemoryStream::create()
{
    // Any earlier owned buffer is freed. The new buffer stays null with length 0 until the first
    // write grows it.
    close();
    m_opened = true;
    m_readOnly = false;
}

void MemoryStream::open(const void* data, uint64_t size)
{
    close();
    // The borrowed buffer is never written, resized or freed while read-only.
    m_buffer = static_cast<unsigned char*>(const_cast<void*>(data));
    m_length = size;
    m_readOnly = true;
    m_opened = true;
}

void MemoryStream::close()
{
    if (!m_opened) {
        return;
    }
    // A read-only buffer belongs to the caller and is only forgotten.
    if (!m_readOnly) {
        std::free(m_buffer);
    }
    m_buffer = nullptr;
    m_length = 0;
    m_position = 0;
    m_opened = false;
}

int MemoryStream::capabilities() const
{
    return m_readOnly ? 0xFFFD : 0xFFFF;
}
int64_t MemoryStream::getLength()
{
    return static_cast<int64_t>(m_length);
}
int64_t MemoryStream::getPosition()
{
    return static_cast<int64_t>(m_position);
}

uint64_t MemoryStream::peek(void* buffer, uint64_t size)
{
    if (!m_opened) {
        throw InvalidOperationException("Can not read from memory stream. | error=Stream is not opened.");
    }
    // The position never passes the length, so the subtraction cannot wrap. Example: length 10,
    // position 7, size 5 copies 3 bytes. peek leaves the position where it is.
    const uint64_t count = std::min(size, m_length - m_position);
    if (count > 0) {
        std::memcpy(buffer, m_buffer + m_position, count);
    }
    return count;
}

uint64_t MemoryStream::read(void* buffer, uint64_t size)
{
    const uint64_t count = peek(buffer, size);
    m_position += count;
    return count;
}

void MemoryStream::resize(uint64_t size)
{
    // Size 0 frees the buffer rather than calling realloc with 0, whose result the C library
    // leaves open.
    if (size == 0) {
        std::free(m_buffer);
        m_buffer = nullptr;
        m_length = 0;
        return;
    }
    // Sizes beyond size_t fail like a failed allocation. On failure realloc keeps the old buffer,
    // so the stream is unchanged.
    void* grown = size <= std::numeric_limits<size_t>::max() ? std::realloc(m_buffer, size) : nullptr;
    if (grown == nullptr) {
        throw GenericException("Can not set buffer size on memory stream. | error=Allocation failed.");
    }
    m_buffer = static_cast<unsigned char*>(grown);
    m_length = size;
}

uint64_t MemoryStream::write(const void* data, uint64_t size)
{
    if (!m_opened) {
        throw InvalidOperationException("Can not write to memory stream. | error=Stream is not opened.");
    }
    if (m_readOnly) {
        throw InvalidOperationException("Can not write to memory stream. | error=Stream is readonly.");
    }
    // With the position at most the length, this also keeps position + size from wrapping.
    if (size > std::numeric_limits<uint64_t>::max() - m_length) {
        throw InvalidOperationException("Can not write to memory stream. | error=Stream is out of memory.");
    }
    if (size == 0) {
        return 0;
    }
    // The buffer grows only when the write passes the end. Example: length 10, position 8, writing
    // 5 bytes resizes to 13 and overwrites bytes 8 and 9.
    if (m_position + size > m_length) {
        resize(m_position + size);
    }
    std::memcpy(m_buffer + m_position, data, size);
    m_position += size;
    return size;
}

void MemoryStream::seek(int64_t offset, SeekMode mode)
{
    // 128 bits hold the position or length plus or minus any int64 without overflow. Example: END
    // with offset 3 on length 10 gives position 7, and a negative END offset throws.
    __int128 target = 0;
    switch (mode) {
    case SeekMode::BEGIN:
        target = offset;
        break;
    case SeekMode::CURRENT:
        target = static_cast<__int128>(m_position) + offset;
        break;
    case SeekMode::END:
        target = static_cast<__int128>(m_length) - offset;
        break;
    default:
        target = 0;
        break;
    }
    if (target < 0 || target > static_cast<__int128>(m_length)) {
        throw InvalidOperationException("Can not seek memory stream. | error=Invalid position.");
    }
    m_position = static_cast<uint64_t>(target);
}

void MemoryStream::setEof()
{
    if (!m_opened) {
        throw InvalidOperationException("Can not set end of file on memory stream. | error=Stream is not opened.");
    }
    if (m_readOnly) {
        throw InvalidOperationException("Can not set end of file on memory stream. | error=Stream is readonly.");
    }
    // Because the position is at most the length, this only truncates; at position 0 the buffer is
    // freed.
    resize(m_position);
}

} // namespace Vorn::IO
