#pragma once

#include <cinttypes>
#include <Vorn/Format.h>
#include <Vorn/IO/IStream.h>
#include <Vorn/Net/Http/HttpException.h>

namespace Vorn::Net::Http::detail {

/// Framing bytes one at a time from a stream, counting the position for error messages. Every
/// failure is a "400 Bad Request" HttpException.
class ByteSource {
public:
    ByteSource(Vorn::IO::IStream& in, int64_t& position) : m_in(in), m_position(position) {}

    unsigned char next()
    {
        unsigned char c = 0;
        if (m_in.read(&c, 1) != 1) {
            throw HttpException(format("400 Bad Request | Unexpected end of data | size=%" PRId64, m_position));
        }
        ++m_position;
        return c;
    }

    [[noreturn]] void unexpected(unsigned char c) const
    {
        throw HttpException(format("400 Bad Request | Unexpected character | char=0x%x | position=%" PRId64,
                                   static_cast<unsigned>(c), m_position - 1));
    }

    void expect(unsigned char expected)
    {
        const unsigned char c = next();
        if (c != expected) {
            unexpected(c);
        }
    }

    void match(const char* text)
    {
        for (; *text; ++text) {
            expect(static_cast<unsigned char>(*text));
        }
    }

    /// Collects accepted bytes up to `terminator` (consumed, not collected); any other byte is
    /// unexpected, and more than `limit` bytes on the line throw HttpException(tooLong).
    template <class Accept>
    std::string field(unsigned char terminator, Accept accept, size_t& lineLength, size_t limit, const char* tooLong)
    {
        std::string text;
        for (;;) {
            const unsigned char c = next();
            if (c == terminator) {
                return text;
            }
            if (!accept(c)) {
                unexpected(c);
            }
            if (++lineLength > limit) {
                throw HttpException(tooLong);
            }
            text += static_cast<char>(c);
        }
    }

private:
    Vorn::IO::IStream& m_in;
    int64_t& m_position;
};

} // namespace Vorn::Net::Http::detail
