/*
 * Limits reads and peeks of an inner stream to a fixed byte count, and tracks the consumed bytes
 * in m_position so that the body ends exactly at its declared length.
 */
#include <algorithm>
#include <cinttypes>
#include <Vorn/Format.h>
#include <Vorn/Net/Http/ContentLengthBodyStream.h>
#include <Vorn/Net/Http/HttpException.h>

namespace Vorn::Net::Http {

ContentLengthBodyStream::ContentLengthBodyStream(std::shared_ptr<Vorn::IO::IStream> inner, int64_t length)
    : m_length(length), m_inner(std::move(inner))
{
    if (length < 0) {
        throw ArgumentException(format("Body length must not be negative | length=%" PRId64, length));
    }
}

ContentLengthBodyStream::~ContentLengthBodyStream() = default;

int ContentLengthBodyStream::capabilities() const
{
    return Vorn::IO::StreamCapability::Read | Vorn::IO::StreamCapability::Peek | Vorn::IO::StreamCapability::Position;
}

// Returns the bytes still owed, capped by size. With length 10, position 7 and size 8 it gives 3.
// At the end it gives 0, so read and peek report the end without touching the inner stream.
uint64_t ContentLengthBodyStream::wanted(uint64_t size) const
{
    return std::min(size, static_cast<uint64_t>(m_length - m_position));
}

void ContentLengthBodyStream::throwTruncated() const
{
    throw HttpException(
        format("400 Bad Request | Unexpected end of data | size=%" PRId64 " | length=%" PRId64, m_position, m_length));
}

uint64_t ContentLengthBodyStream::read(void* buffer, uint64_t size)
{
    const uint64_t count = wanted(size);
    if (count == 0) {
        return 0;
    }
    const uint64_t got = m_inner->read(buffer, count);
    // Zero from the inner stream while bytes are still owed means the body was cut short.
    if (got == 0) {
        throwTruncated();
    }
    m_position += static_cast<int64_t>(got);
    return got;
}

uint64_t ContentLengthBodyStream::peek(void* buffer, uint64_t size)
{
    const uint64_t count = wanted(size);
    if (count == 0) {
        return 0;
    }
    const uint64_t got = m_inner->peek(buffer, count);
    if (got == 0) {
        throwTruncated();
    }
    return got;
}

} // namespace Vorn::Net::Http
