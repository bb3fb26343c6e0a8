/*
 * Wraps a body stream so that reading past a byte limit throws HttpException 413. Only read and
 * peek are offered, and only read advances the count.
 */
#include <Vorn/Format.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/Http/SizeLimitedBodyStream.h>

namespace Vorn::Net::Http {

SizeLimitedBodyStream::SizeLimitedBodyStream(std::shared_ptr<Vorn::IO::IStream> inner, int64_t limit)
    : m_inner(std::move(inner)), m_limit(limit)
{
}

SizeLimitedBodyStream::~SizeLimitedBodyStream() = default;

int SizeLimitedBodyStream::capabilities() const
{
    return m_inner->capabilities() & (Vorn::IO::StreamCapability::Read | Vorn::IO::StreamCapability::Peek);
}

void SizeLimitedBodyStream::check(uint64_t count) const
{
    // Only bytes the inner stream actually delivered are counted, checked after the inner read.
    // Example: with limit 10 and position 8, a read returning 2 passes and reaches 10, while one
    // returning 3 throws; at 10, only a zero-byte read passes.
    if (count > static_cast<uint64_t>(m_limit - m_position)) {
        throw HttpException(format("413 Request Entity Too Large | limit=%lld", static_cast<long long>(m_limit)));
    }
}

uint64_t SizeLimitedBodyStream::read(void* buffer, uint64_t size)
{
    const uint64_t count = m_inner->read(buffer, size);
    check(count);
    m_position += static_cast<int64_t>(count);
    return count;
}

uint64_t SizeLimitedBodyStream::peek(void* buffer, uint64_t size)
{
    const uint64_t count = m_inner->peek(buffer, size);
    check(count);
    return count;
}

} // namespace Vorn::Net::Http
