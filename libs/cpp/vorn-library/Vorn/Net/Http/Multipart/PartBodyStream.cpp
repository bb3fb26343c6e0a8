/*
 * Streams the body of one multipart part out of a buffered input and stops right before the
 * delimiter. step peeks a window into scratch space sized to the input's buffer. It consumes
 * everything up to a found delimiter, or else all but the last delimiter-length bytes. read and
 * copy repeat step until m_end is set, and the delimiter stays unconsumed.
 */
#include <Vorn/Exception.h>
#include <Vorn/IO/BufferedInputStream.h>
#include <Vorn/Net/Http/Multipart/PartBodyStream.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Vorn::Net::Http::Multipart {

PartBodyStream::PartBodyStream(std::shared_ptr<Vorn::IO::BufferedInputStream> input, const std::string& delimiter)
    : m_input(std::move(input)), m_scratch(m_input->bufferMaxSize()), m_delimiter(delimiter)
{
}

PartBodyStream::~PartBodyStream() = default;

uint64_t PartBodyStream::step(uint64_t window)
{
    // The inner stream may deliver less than asked in one read: peek again while it grows.
    uint64_t peeked = m_input->peek(m_scratch.data(), window);
    while (peeked < window) {
        const uint64_t more = m_input->peek(m_scratch.data(), window);
        if (more <= peeked) {
            break;
        }
        peeked = more;
    }
    const uint64_t delimiterLength = m_delimiter.size();
    if (peeked >= delimiterLength) {
        const std::string_view seen(reinterpret_cast<const char*>(m_scratch.data()), peeked);
        const size_t at = seen.find(m_delimiter);
        if (at != std::string_view::npos) {
            m_input->advancePos(at);
            m_end = true;
            return at;
        }
    }
    // With a 10-byte delimiter and 100 bytes peeked without a match, 90 bytes are taken and 10 are
    // kept for the next window.
    if (peeked > delimiterLength) {
        // The last bytes stay: the delimiter may begin among them.
        const uint64_t count = peeked - delimiterLength;
        m_input->advancePos(count);
        return count;
    }
    // Reached when no more than the delimiter's length can be peeked, as when the input ends
    // before the delimiter.
    throw Vorn::GenericException("Invalid multipart. End boundary not found.");
}

uint64_t PartBodyStream::read(void* buffer, uint64_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t delivered = 0;
    while (!m_end && delivered < size) {
        // The extra delimiter length keeps the result of each step within the bytes still wanted.
        const uint64_t window = std::min<uint64_t>(m_delimiter.size() + (size - delivered), m_scratch.size());
        const uint64_t count = step(window);
        std::memcpy(out + delivered, m_scratch.data(), count);
        delivered += count;
    }
    return delivered;
}

void PartBodyStream::copy(Vorn::IO::IStream& out)
{
    while (!m_end) {
        const uint64_t count = step(m_scratch.size());
        if (count > 0) {
            out.write(m_scratch.data(), count);
        }
    }
}

} // namespace Vorn::Net::Http::Multipart
