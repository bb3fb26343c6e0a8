#include <Vorn/IO/LineBuffer.h>

#include <algorithm>
#include <utility>

namespace Vorn::IO {

LineBuffer::LineBuffer() : LineBuffer(Options{}) {}

LineBuffer::LineBuffer(Options options) : m_options(std::move(options)) {}

bool LineBuffer::append(const char* data, std::size_t size)
{
    m_buffer.append(data, size);
    return !m_options.mayHold || m_options.mayHold(m_buffer.capacity());
}

LineBuffer::Line LineBuffer::next()
{
    const std::size_t lf = m_buffer.find('\n', std::max(m_head, m_scanned));
    if (lf == std::string::npos) {
        m_scanned = m_buffer.size();
        if (m_dropping) {
            consume(m_buffer.size() - m_head);
            return {};
        }
        return m_buffer.size() - m_head > m_options.maxLength ? overlong(lf, lf) : Line{};
    }
    if (m_dropping) {
        m_dropping = false;
        consume(lf + 1 - m_head);
        return {Line::TooLong, {}};
    }
    if (lf - m_head > m_options.maxLength) {
        return overlong(lf, lf + 1);
    }
    std::size_t end = lf;
    if (m_options.stripCarriageReturn && end > m_head && m_buffer[end - 1] == '\r') {
        --end;
    }
    return {Line::Text, take(end, lf + 1)};
}

LineBuffer::Line LineBuffer::rest()
{
    if (m_dropping) {
        clear();
        return {Line::TooLong, {}};
    }
    const std::size_t size = m_buffer.size();
    if (size == m_head) {
        return {};
    }
    if (size - m_head > m_options.maxLength) {
        if (m_options.overlong == Overlong::Split) {
            return overlong(std::string::npos, size);
        }
        clear(); // its source has closed: no line end will come
        return {Line::TooLong, {}};
    }
    return {Line::Text, take(size, size)};
}

LineBuffer::Line LineBuffer::overlong(std::size_t lineEnd, std::size_t next)
{
    switch (m_options.overlong) {
    case Overlong::Refuse:
        return {Line::TooLong, {}};
    case Overlong::Split: {
        // A piece of at least one byte, so that a zero limit cannot stall the reader.
        const std::size_t end = characterBoundary(m_head + std::max<std::size_t>(m_options.maxLength, 1));
        return {Line::Text, take(end, end)};
    }
    case Overlong::DropToLineEnd:
        break;
    }
    if (lineEnd == std::string::npos) {
        // Still arriving: what came is dropped now, not collected until the LF.
        consume(m_buffer.size() - m_head);
        m_dropping = true;
        return {};
    }
    consume(next - m_head);
    return {Line::TooLong, {}};
}

std::size_t LineBuffer::characterBoundary(std::size_t cut) const
{
    // A UTF-8 character cut in two would become two replacement characters in every reader: the
    // piece ends before the character instead, when that leaves it at least one byte. Bytes that
    // are no UTF-8 are cut where they fall.
    const auto byteAt = [this](std::size_t at) { return static_cast<unsigned char>(m_buffer[at]); };
    std::size_t start = cut;
    for (int i = 0; i < 3 && start > m_head + 1 && (byteAt(start) & 0xc0) == 0x80; ++i) {
        --start;
    }
    return start != cut && byteAt(start) >= 0xc0 ? start : cut;
}

std::string LineBuffer::take(std::size_t end, std::size_t next)
{
    std::string line;
    if (end - m_head >= m_options.handOverFrom) {
        // The line keeps the storage; swapped, not moved from, so the buffer surely lets it go.
        std::string behind(m_buffer, next);
        line.swap(m_buffer);
        m_buffer.swap(behind);
        line.resize(end);
        line.erase(0, m_head);
        m_head = 0;
        m_scanned = 0;
        return line;
    }
    line.assign(m_buffer, m_head, end - m_head);
    consume(next - m_head);
    return line;
}

void LineBuffer::consume(std::size_t count)
{
    m_head += count;
    if (m_head >= m_buffer.size()) {
        m_buffer.clear();
        m_head = 0;
        m_scanned = 0;
    } else if (m_head > m_options.compactAfter) {
        m_buffer.erase(0, m_head);
        m_scanned = m_scanned > m_head ? m_scanned - m_head : 0;
        m_head = 0;
    }
}

void LineBuffer::clear()
{
    std::string().swap(m_buffer);
    m_head = 0;
    m_scanned = 0;
    m_dropping = false;
}

} // namespace Vorn::IO
