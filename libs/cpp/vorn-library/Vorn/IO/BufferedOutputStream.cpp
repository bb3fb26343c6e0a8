/*
 * Collects small writes in a fixed buffer and passes them to the inner stream when it fills or on
 * flush. m_used counts buffered bytes and m_written counts bytes the inner stream accepted.
 * writeAll and drainBuffer loop over short inner writes and throw when one takes nothing.
 * drainBuffer keeps exactly the untaken bytes on failure.
 */
#include <Vorn/Exception.h>
#include <Vorn/IO/BufferedOutputStream.h>

#include <cstring>

namespace Vorn::IO {

BufferedOutputStream::BufferedOutputStream(IStream& inner, uint64_t capacity) : m_inner(inner), m_capacity(capacity)
{
    // write divides by the capacity (rest % m_capacity), so 0 must never reach it.
    if (capacity == 0) {
        throw ArgumentException("Operation argument is invalid");
    }
    m_buffer.reset(new unsigned char[capacity]);
}

BufferedOutputStream::~BufferedOutputStream()
{
    try {
        flush();
    } catch (...) {
        // A destructor cannot report; callers that must know call flush themselves.
    }
}

int BufferedOutputStream::capabilities() const
{
    // Only Write and Position pass through. The buffer offers no reading, seeking or peeking of
    // its own.
    return m_inner.capabilities() & (StreamCapability::Write | StreamCapability::Position);
}

int64_t BufferedOutputStream::getLength()
{
    return m_inner.getLength();
}

int64_t BufferedOutputStream::getPosition()
{
    // The inner stream is never asked, so this counts from 0 at construction, not from the inner
    // stream's own offset.
    return static_cast<int64_t>(m_written + m_used);
}

void BufferedOutputStream::writeAll(const unsigned char* data, uint64_t size)
{
    while (size > 0) {
        const uint64_t count = m_inner.write(data, size);
        // A count above size would make size wrap around below zero and keep the loop going, so it
        // is treated as a failure too.
        if (count == 0 || count > size) {
            throw GenericException("The write operation on buffered stream failed. | error=Inner stream took no data.");
        }
        m_written += count;
        data += count;
        size -= count;
    }
}

void BufferedOutputStream::drainBuffer()
{
    uint64_t done = 0;
    try {
        while (done < m_used) {
            const uint64_t count = m_inner.write(m_buffer.get() + done, m_used - done);
            if (count == 0 || count > m_used - done) {
                throw GenericException(
                    "The write operation on buffered stream failed. | error=Inner stream took no data.");
            }
            done += count;
            m_written += count;
        }
    } catch (...) {
        // Keep exactly the bytes the inner stream has not taken, so a later flush neither
        // loses nor repeats any.
        std::memmove(m_buffer.get(), m_buffer.get() + done, m_used - done);
        m_used -= done;
        throw;
    }
    // Reached only when every buffered byte was taken.
    m_used = 0;
}

uint64_t BufferedOutputStream::write(const void* data, uint64_t size)
{
    const unsigned char* in = static_cast<const unsigned char*>(data);
    const uint64_t space = m_capacity - m_used;
    // Fits in the free space: no inner call at all.
    if (size <= space) {
        std::memcpy(m_buffer.get() + m_used, in, size);
        m_used += size;
        return size;
    }
    // The buffer is topped up to full before it is drained, so buffered bytes always precede the
    // new ones on the inner stream.
    std::memcpy(m_buffer.get() + m_used, in, space);
    m_used = m_capacity;
    drainBuffer();
    uint64_t rest = size - space;
    // Example: capacity 10, used 7, size 28: 3 bytes fill the buffer, which is drained; rest is
    // 25, of which 20 go straight through and 5 are buffered, leaving m_used at 5. The return is
    // always size, because failures throw.
    const uint64_t direct = rest - rest % m_capacity;
    writeAll(in + space, direct);
    rest -= direct;
    std::memcpy(m_buffer.get(), in + space + direct, rest);
    m_used = rest;
    return size;
}

void BufferedOutputStream::flush()
{
    // The buffer is drained before the inner stream is flushed, so the inner flush covers these
    // bytes too.
    drainBuffer();
    m_inner.flush();
}

} // namespace Vorn::IO
