/*
 * Drives the state-machine parse and supplies the byte-reading operations that handlers call.
 * parse binds the stream only for the length of the call. Every read goes through readFully, which
 * advances the position and keeps the last byte delivered so that returnChar can hand it back.
 */
#include <Vorn/Format.h>
#include <Vorn/IO/IStream.h>
#include <Vorn/Parser/Parser.h>

#include <cstring>

namespace Vorn::Parser {

Parser::~Parser() = default;

void Parser::parse(IO::IStream& stream)
{
    m_stream = &stream;
    m_state = m_initialState;
    m_position = 0;
    // The guard clears m_stream on every exit, including a throw, so a later stream() call throws
    // instead of using a stream the caller may have destroyed.
    struct Release {
        IO::IStream*& stream;
        ~Release() { stream = nullptr; }
    } release{m_stream};

    int lookedUp = Finished;
    UniqueFunction<void()>* handler = nullptr;
    bool first = true;
    while (m_state != Finished) {
        // The handler is looked up again only when the state changes, so a handler that keeps the
        // same state is called without a fresh map lookup.
        if (first || m_state != lookedUp) {
            const auto found = handlers.find(m_state);
            if (found == handlers.end())
                throw ParserException(format("Unknown state | state=%d", m_state));
            handler = &found->second;
            lookedUp = m_state;
            first = false;
        }
        (*handler)();
    }
}

IO::IStream& Parser::stream() const
{
    if (m_stream == nullptr)
        throw ParserException("Parser: no stream is being parsed");
    return *m_stream;
}

size_t Parser::readFully(void* buffer, size_t size)
{
    size_t total = 0;
    while (total < size) {
        // A short read just loops for the rest; only a read that delivers nothing ends the loop.
        const uint64_t count = stream().read(static_cast<char*>(buffer) + total, size - total);
        if (count == 0)
            break;
        total += static_cast<size_t>(count);
        m_position += static_cast<long long>(count);
    }
    // A read that delivers nothing leaves m_last as it was.
    if (total > 0)
        m_last = static_cast<char*>(buffer)[total - 1];
    return total;
}

char Parser::nextChar()
{
    char c = 0;
    if (!nextChar(c))
        throwUnexpectedEof();
    return c;
}

bool Parser::nextChar(char& c)
{
    return readFully(&c, 1) == 1;
}

unsigned char Parser::read(bool)
{
    return static_cast<unsigned char>(nextChar());
}

void Parser::read(void* buffer, size_t size)
{
    if (readFully(buffer, size) < size)
        throwUnexpectedEof();
}

std::string Parser::readString(size_t size)
{
    std::string text(size, '\0');
    if (size > 0)
        read(text.data(), size);
    return text;
}

char Parser::peekChar()
{
    char c = 0;
    if (stream().peek(&c, 1) != 1)
        throwUnexpectedEof();
    return c;
}

void Parser::returnChar()
{
    // Gives back m_last, the final byte of the latest read that delivered data, even when that
    // read took several bytes.
    stream().unread(&m_last, 1);
    --m_position;
}

void Parser::match(char expected)
{
    // nextChar has already advanced, so m_position - 1 is the offset of the wrong byte: a byte
    // read at position 4 is reported at 4.
    const char c = nextChar();
    if (c != expected)
        throw UnexpectedCharException(m_position - 1, c);
}

void Parser::match(const char* text)
{
    const size_t length = std::strlen(text);
    // The bytes are read into a fixed 64-byte buffer before they are compared.
    if (length > 64)
        throw GenericException("Matching of up to 64 characters is supported");
    char buffer[64];
    read(buffer, length);
    for (size_t i = 0; i < length; ++i) {
        // The read has advanced the position by length, so byte i lies at m_position - length + i:
        // matching "abc" from position 10 ends at 13, and a mismatch at i = 1 is reported at 11.
        if (buffer[i] != text[i])
            throw UnexpectedCharException(m_position + static_cast<long long>(i) - static_cast<long long>(length),
                                          buffer[i]);
    }
}

void Parser::throwUnexpectedChar(char c) const
{
    throw UnexpectedCharException(m_state, m_position, c);
}

void Parser::throwUnexpectedEof() const
{
    // The size reported is the number of bytes consumed when the data ran out.
    throw UnexpectedEofException(m_position);
}

} // namespace Vorn::Parser
