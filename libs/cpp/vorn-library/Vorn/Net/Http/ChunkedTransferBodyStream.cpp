#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <Vorn/detail/Hex.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Http/ChunkedTransferBodyStream.h>
#include <Vorn/Net/Http/detail/ByteSource.h>
#include <Vorn/Net/Http/Headers.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/Http/Reader.h>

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

namespace {

bool isChunkLineBlank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

void ChunkedTransferBodyStream::readChunkSize()
{
    detail::ByteSource source(*m_inner, m_innerPosition);
    int64_t size = 0;
    int digits = 0;
    unsigned char c = source.next();
    for (int value = Vorn::detail::hexDigitValue(c); value >= 0; value = Vorn::detail::hexDigitValue(c)) {
        if (++digits > kMaxChunkSizeDigits) {
            throw HttpException(format("400 Bad Request | Chunk size too large | position=%" PRId64, m_innerPosition));
        }
        size = size * 16 + value;
        c = source.next();
    }
    if (digits == 0) {
        source.unexpected(c);
    }
    // Extensions (";name=value" after optional blanks) mean nothing to us and are skipped. A control
    // byte, a bare LF above all, is refused: a peer reading the line differently would frame the body
    // differently.
    const bool blank = isChunkLineBlank(c);
    while (isChunkLineBlank(c)) {
        c = source.next();
    }
    if (c != '\r' || blank) {
        if (c != ';') {
            source.unexpected(c);
        }
        for (size_t length = 1; (c = source.next()) != '\r'; ++length) {
            if (c < 0x20 ? !isChunkLineBlank(c) : c == 0x7F) {
                source.unexpected(c);
            }
            if (length > kMaxChunkExtensionBytes) {
                throw HttpException(
                    format("400 Bad Request | Chunk extension too long | position=%" PRId64, m_innerPosition));
            }
        }
    }
    source.expect('\n');
    m_remaining = size;
}

void ChunkedTransferBodyStream::readTrailer()
{
    // Trailer fields are read by the header grammar and its limits, then dropped: nothing here acts on
    // them, and a field that would change the message's meaning must not arrive after the body.
    Headers ignored;
    Reader().readHeaders(*m_inner, ignored);
}

bool ChunkedTransferBodyStream::nextChunk()
{
    if (m_remaining == 0) {
        detail::ByteSource(*m_inner, m_innerPosition).match("\r\n");
    }
    readChunkSize();
    if (m_remaining == 0) {
        m_end = true;
        readTrailer();
    }
    return !m_end;
}

uint64_t ChunkedTransferBodyStream::readChunkData(unsigned char* into, uint64_t size)
{
    const uint64_t count = m_inner->read(into, std::min(static_cast<uint64_t>(m_remaining), size));
    if (count == 0) {
        throw HttpException(format("400 Bad Request | Unexpected end of data | size=%" PRId64, m_innerPosition));
    }
    m_innerPosition += static_cast<int64_t>(count);
    m_remaining -= static_cast<int64_t>(count);
    return count;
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
            try {
                while (got < want) {
                    got += readChunkData(m_buffer.data() + start + got, want - got);
                }
            } catch (...) {
                m_buffer.resize(start + got);
                throw;
            }
        } else {
            nextChunk();
        }
    }
    const uint64_t count = std::min(size, static_cast<uint64_t>(buffered()));
    if (count > 0) // an empty buffer may have no storage at all
        std::memcpy(buffer, m_buffer.data() + m_head, count);
    return count;
}

uint64_t ChunkedTransferBodyStream::read(void* buffer, uint64_t size)
{
    if (size == 0 || m_closed) {
        return 0;
    }
    // What a peek buffered goes first; then at most one read of the inner stream, so the bytes of a
    // chunk are passed on as they arrive instead of waiting for more to fill the buffer.
    auto* into = static_cast<unsigned char*>(buffer);
    uint64_t count = std::min(size, static_cast<uint64_t>(buffered()));
    if (count > 0) {
        std::memcpy(into, m_buffer.data() + m_head, count);
        m_head += count;
    }
    if (count == 0 && !m_end && m_remaining <= 0) {
        nextChunk();
    }
    if (count < size && !m_end && m_remaining > 0) {
        count += readChunkData(into + count, size - count);
    }
    m_position += static_cast<int64_t>(count);
    return count;
}

} // namespace Vorn::Net::Http
