/*
 * Serves reads from a read-ahead buffer in which the bytes from m_offset up to m_filled are the
 * ones still unread. read and peek each call the inner stream at most once. peek slides the unread
 * bytes to the front before refilling, so peeked bytes stay in place until read or advancePos
 * consumes them.
 */
#include <Vorn/Exception.h>
#include <Vorn/IO/BufferedInputStream.h>

#include <algorithm>
#include <cstring>

namespace Vorn::IO {

BufferedInputStream::BufferedInputStream(IStream& inner, uint64_t capacity)
    : m_inner(inner), m_buffer(new unsigned char[capacity]), m_capacity(capacity)
{
}

BufferedInputStream::~BufferedInputStream() = default;

int BufferedInputStream::capabilities() const
{
    // Only the inner stream's Read and Position bits pass through, and Peek is always added
    // because the buffer supplies it itself.
    return (m_inner.capabilities() & (StreamCapability::Read | StreamCapability::Position)) | StreamCapability::Peek;
}

int64_t BufferedInputStream::getLength()
{
    return m_inner.getLength();
}
int64_t BufferedInputStream::getPosition()
{
    return m_inner.getPosition();
}

uint64_t BufferedInputStream::read(void* buffer, uint64_t size)
{
    unsigned char* out = static_cast<unsigned char*>(buffer);
    // Bytes already buffered go out first, so the order matches the inner stream's.
    uint64_t total = std::min(size, m_filled - m_offset);
    if (total > 0) {
        std::memcpy(out, m_buffer.get() + m_offset, total);
        m_offset += total;
    }
    if (total == size) {
        return total;
    }
    const uint64_t rest = size - total;
    // Example: with capacity 4096, 100 bytes waiting and a request of 5000, the 100 are copied,
    // and the remaining 4900 go straight into the caller's memory in one inner read, which may
    // return short.
    if (rest >= m_capacity) {
        return total + m_inner.read(out + total, rest);
    }
    // The buffer is empty here, since the request took every waiting byte.
    m_filled = m_inner.read(m_buffer.get(), m_capacity);
    m_offset = 0;
    const uint64_t more = std::min(rest, m_filled);
    if (more > 0) {
        std::memcpy(out + total, m_buffer.get(), more);
        m_offset = more;
    }
    return total + more;
}

uint64_t BufferedInputStream::peek(void* buffer, uint64_t size)
{
    const uint64_t want = std::min(size, m_capacity);
    const uint64_t waiting = m_filled - m_offset;
    if (waiting < want) {
        // Example: with capacity 8, offset 6, filled 8 and want 5, the 2 waiting bytes move to the
        // front and up to 6 more are read behind them.
        std::memmove(m_buffer.get(), m_buffer.get() + m_offset, waiting);
        m_offset = 0;
        m_filled = waiting + m_inner.read(m_buffer.get() + waiting, m_capacity - waiting);
    }
    const uint64_t count = std::min(want, m_filled - m_offset);
    if (count > 0) {
        std::memcpy(buffer, m_buffer.get() + m_offset, count);
    }
    return count;
}

void BufferedInputStream::advancePos(uint64_t count)
{
    if (count > m_filled - m_offset) {
        throw ArgumentException("Operation argument is invalid");
    }
    m_offset += count;
}

} // namespace Vorn::IO
