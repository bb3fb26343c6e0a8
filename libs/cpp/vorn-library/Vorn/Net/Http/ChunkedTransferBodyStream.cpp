#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <Vorn/detail/Hex.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Http/ChunkedTransferBodyStream.h>
#include <Vorn/Net/Http/detail/ByteSource.h>
#include <Vorn/Net/Http/HttpException.h>

namespace Vorn::Net::Http {

ChunkedTransferBodyStream::ChunkedTransferBodyStream(std::shared_ptr<Vorn::IO::IStream> inner)
    : m_inner(std::move(inner))
{
}

ChunkedTransferBodyStream::~ChunkedTransferBodyStream() = default;

int ChunkedTransferBodyStream::capabilities() const
{
    return Vorn::IO::StreamCapability::Read | (m_inner->capabilities() & Vorn::IO::StreamCapability::Peek);
}

void ChunkedTransferBodyStream::readChunkSize()
{
    detail::ByteSource source(*m_inner, m_innerPosition);
    int64_t size = 0;
    int digits = 0;
    for (;;) {
        const unsigned char c = source.next();
        const int value = Vorn::detail::hexDigitValue(c);
        if (value < 0) {
            if (c == '\r' && digits > 0) {
                break;
            }
            source.unexpected(c);
        }
        if (++digits > kMaxChunkSizeDigits) {
            throw HttpException(format("400 Bad Request | Chunk size too large | position=%" PRId64, m_innerPosition));
        }
        size = size * 16 + value;
    }
    source.expect('\n');
    m_remaining = size;
}

uint64_t ChunkedTransferBodyStream::peek(void* buffer, uint64_t size)
{
    if (size == 0 || m_closed) {
        return 0;
    }
    if (m_head > 0 && m_head == m_buffer.size()) {
        m_buffer.clear();
        m_head = 0;
    }
    while (buffered() < size && !m_end) {
        if (m_remaining > 0) {
            const uint64_t want = std::min(static_cast<uint64_t>(m_remaining), size - buffered());
            const size_t start = m_buffer.size();
            m_buffer.resize(start + want);
            uint64_t got = 0;
            while (got < want) {
                const uint64_t count = m_inner->read(m_buffer.data() + start + got, want - got);
                if (count == 0) {
                    m_buffer.resize(start + got);
                    throw HttpException(
                        format("400 Bad Request | Unexpected end of data | size=%" PRId64, m_innerPosition));
                }
                got += count;
                m_innerPosition += static_cast<int64_t>(count);
            }
            m_remaining -= static_cast<int64_t>(want);
            if (buffered() >= size) {
                break;
            }
        }
        if (m_remaining == 0) {
            detail::ByteSource(*m_inner, m_innerPosition).match("\r\n");
        }
        readChunkSize();
        if (m_remaining == 0) {
            m_end = true;
            detail::ByteSource(*m_inner, m_innerPosition).match("\r\n");
        }
    }
    const uint64_t count = std::min(size, static_cast<uint64_t>(buffered()));
    if (count > 0) // an empty buffer may have no storage at all
        std::memcpy(buffer, m_buffer.data() + m_head, count);
    return count;
}

uint64_t ChunkedTransferBodyStream::read(void* buffer, uint64_t size)
{
    const uint64_t count = peek(buffer, size);
    m_head += count;
    m_position += static_cast<int64_t>(count);
    return count;
}

} // namespace Vorn::Net::Http
