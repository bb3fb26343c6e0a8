/*
 * Keeps a private copy of a text and a position into it: reads and peeks start at the position,
 * writes insert there, seeks are clamped into [0, length] and setEof cuts the text at the
 * position. The read-only flag set by the constructors gates only write and setEof, and
 * capabilities reports a different value for each form.
 */
#include <Vorn/Exception.h>
#include <Vorn/IO/StringStream.h>

#include <algorithm>
#include <cstring>

namespace Vorn::IO {

StringStream::StringStream(std::string& text) : m_text(text) {}

StringStream::StringStream(const std::string& text) : m_text(text), m_readOnly(true) {}

StringStream::StringStream(std::string text, bool readOnly) : m_text(std::move(text)), m_readOnly(readOnly) {}

// The moved-from stream is emptied and rewound so that its position never lies past the end of its
// text.
StringStream::StringStream(StringStream&& other) noexcept
    : AbstractStream(std::move(other)), m_position(other.m_position), m_text(std::move(other.m_text)),
      m_readOnly(other.m_readOnly)
{
    other.m_text.clear();
    other.m_position = 0;
}

StringStream& StringStream::operator=(StringStream&& other) noexcept
{
    if (this != &other) {
        m_position = other.m_position;
        m_text = std::move(other.m_text);
        m_readOnly = other.m_readOnly;
        other.m_text.clear();
        other.m_position = 0;
    }
    return *this;
}

StringStream::~StringStream() = default;

int StringStream::capabilities() const
{
    return m_readOnly ? 0xFFDD : 0xFFFF;
}
int64_t StringStream::getLength()
{
    return static_cast<int64_t>(m_text.size());
}
int64_t StringStream::getPosition()
{
    return static_cast<int64_t>(m_position);
}

uint64_t StringStream::peek(void* buffer, uint64_t size)
{
    // The position never exceeds the text's length, so this subtraction cannot wrap. With nothing
    // left or a size of 0, the buffer is not touched.
    const uint64_t count = std::min<uint64_t>(size, m_text.size() - m_position);
    if (count > 0) {
        std::memcpy(buffer, m_text.data() + m_position, count);
    }
    return count;
}

uint64_t StringStream::read(void* buffer, uint64_t size)
{
    const uint64_t count = peek(buffer, size);
    m_position += count;
    return count;
}

uint64_t StringStream::write(const void* data, uint64_t size)
{
    if (m_readOnly) {
        throw InvalidOperationException("Can not write to stream. | error=Stream is readonly.");
    }
    // Insertion shifts the bytes after the position: with the text "abcd" at position 2, writing
    // "XY" gives "abXYcd" and moves the position to 4.
    m_text.insert(m_position, static_cast<const char*>(data), size);
    m_position += size;
    return size;
}

void StringStream::seek(int64_t offset, SeekMode mode)
{
    // A 128-bit target can hold any int64 offset added to or taken from a 64-bit length without
    // overflow.
    const __int128 length = static_cast<__int128>(m_text.size());
    __int128 target = 0;
    switch (mode) {
    case SeekMode::CURRENT:
        target = static_cast<__int128>(m_position) + offset;
        break;
    case SeekMode::END:
        // END counts backwards: with a length of 10, an offset of 3 lands on 7, and an offset of
        // -5 lands on 15, which is clamped to 10.
        target = length - offset;
        break;
    default:
        target = offset;
        break;
    }
    m_position = static_cast<uint64_t>(std::clamp<__int128>(target, 0, length));
}

void StringStream::setEof()
{
    if (m_readOnly) {
        throw InvalidOperationException("Can not set end of file on stream. | error=Stream is readonly.");
    }
    m_text.resize(m_position);
}

std::string StringStream::toString()
{
    return m_text.substr(m_position);
}

void StringStream::copy(IStream& target)
{
    const uint64_t rest = m_text.size() - m_position;
    target.write(m_text.data() + m_position, rest);
    m_position = m_text.size();
}

} // namespace Vorn::IO
