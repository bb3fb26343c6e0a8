/*
 * Tests a parser that runs one handler per integer state, each handler pulling characters from a
 * stream until it sets a new state, calls finished(), or throws. TrickleStream caps every read and
 * peek at a chunk size, so the same input can be fed in different splits and the results compared.
 * HeaderReader wires handlers that build the request target and a header map, moving from Method
 * to Target and then between Name and Value until a blank line ends parsing. The later tests cover
 * error texts, the 64-byte match limit, reads at the end of data and unknown states.
 */
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Parser/Parser.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

using Vorn::Parser::Parser;
using Vorn::Parser::UnexpectedCharException;
using Vorn::Parser::UnexpectedEofException;

namespace {

/// Delivers at most `chunk` bytes per read, as a socket does with data split into segments.
class TrickleStream : public Vorn::IO::AbstractStream {
public:
    TrickleStream(std::string data, size_t chunk) : m_data(std::move(data)), m_chunk(chunk) {}
    int capabilities() const override { return Vorn::IO::Read | Vorn::IO::Peek; }
    uint64_t read(void* buffer, uint64_t size) override
    {
        // Takes the smallest of the requested size, the chunk and what is left: for example, 64
        // asked with chunk 7 and 3 bytes left gives 3. Once m_at reaches the end, it returns 0.
        const size_t count = std::min<size_t>({static_cast<size_t>(size), m_chunk, m_data.size() - m_at});
        std::memcpy(buffer, m_data.data() + m_at, count);
        m_at += count;
        ++reads;
        return count;
    }
    // Uses the same count as read() but leaves m_at where it is, so a peek can also return fewer
    // bytes than asked while more data remains.
    uint64_t peek(void* buffer, uint64_t size) override
    {
        const size_t count = std::min<size_t>({static_cast<size_t>(size), m_chunk, m_data.size() - m_at});
        std::memcpy(buffer, m_data.data() + m_at, count);
        return count;
    }
    // Only moves the position back, since the bytes are still in m_data and the buffer is ignored;
    // size must not exceed at().
    void unread(void*, uint64_t size) override { m_at -= static_cast<size_t>(size); }
    size_t at() const { return m_at; }
    // Counts read() calls, including ones that return 0; the idle parser test expects none.
    int reads = 0;

private:
    std::string m_data;
    size_t m_chunk;
    size_t m_at = 0;
};

/// A small header reader on the engine: "GET /path\r\n" then "Name: value\r\n" lines up to an empty line.
class HeaderReader {
public:
    // The enumerators double as handler keys, so Target shows up as state=1 in error messages.
    enum State { Method, Target, Name, Value, End };

    HeaderReader()
    {
        // The whole "GET " is matched at once; a wrong byte makes match() throw, and as the "GEX
        // /" case shows, that message carries no state.
        parser.handlers[Method] = [this] {
            parser.match("GET ");
            parser.setState(Target);
        };
        // Called once per character while the state stays Target. A CR must be followed by LF, and
        // a byte that is not printable (a control byte or any byte from 0x80 up) is reported
        // together with the state.
        parser.handlers[Target] = [this] {
            const char c = parser.nextChar();
            if (c == '\r') {
                parser.match('\n');
                parser.setState(Name);
            } else if (Parser::printable(c)) {
                target += c;
            } else {
                parser.throwUnexpectedChar(c);
            }
        };
        // A CR is accepted only while the name is empty, which is the blank line ending the
        // headers; finished() then stops parsing with the body still unread.
        parser.handlers[Name] = [this] {
            const char c = parser.nextChar();
            if (c == '\r' && name.empty()) {
                parser.match('\n');
                parser.finished();
            } else if (c == ':') {
                // Exactly one space must follow the colon, so "Host:x" fails on the x.
                parser.match(' ');
                parser.setState(Value);
            } else if (Parser::wordChar(c) || c == '-') {
                name += c;
            } else {
                parser.throwUnexpectedChar(c);
            }
        };
        // Any byte but CR is kept in a value, control bytes included; a repeated header name
        // overwrites the earlier value in the map.
        parser.handlers[Value] = [this] {
            const char c = parser.nextChar();
            if (c == '\r') {
                parser.match('\n');
                headers[name] = value;
                name.clear();
                value.clear();
                parser.setState(Name);
            } else {
                value += c;
            }
        };
        parser.setInitialState(Method);
    }

    Parser parser;
    std::string target;
    std::string name;
    std::string value;
    std::map<std::string, std::string> headers;
};

} // namespace

using Vorn::Test::messageOf;

TEST(ParserTest, ParsesTheSameWhateverPiecesTheDataArrivesIn)
{
    // The header block is 53 bytes, and the 4 body bytes after it must stay unconsumed.
    const std::string request = "GET /index?a=1\r\nHost: example\r\nContent-Length: 12\r\n\r\nbody";
    // A chunk of 1 splits even the four-byte "GET " match across reads, while 1000 delivers
    // everything in one read.
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(1000)}) {
        SCOPED_TRACE(chunk);
        TrickleStream stream(request, chunk);
        HeaderReader reader;
        reader.parser.parse(stream);
        EXPECT_EQ(reader.target, "/index?a=1");
        EXPECT_EQ(reader.headers, (std::map<std::string, std::string>{{"Content-Length", "12"}, {"Host", "example"}}));
        // 53 = 16 for the request line + 15 and 20 for the two headers + 2 for the blank line.
        EXPECT_EQ(reader.parser.position(), static_cast<long long>(request.size() - 4));
        EXPECT_EQ(stream.at(), request.size() - 4); // the body is left in the stream
        EXPECT_EQ(reader.parser.state(), Parser::Finished);
    }
}

TEST(ParserTest, ReportsBadBytesWithStateAndPosition)
{
    struct Case {
        const char* input;
        const char* message;
    };
    // Positions depend on where the error comes from. A byte rejected by a handler counts itself:
    // \x01 is the 7th byte, so position=7. A failed match gives the offset of the wrong byte: X
    // sits at offset 2. End of data reports the bytes read before the stream ran out.
    for (const Case& c : {Case{"GET /a\x01", "Unexpected character | state=1 | char=0x1 | position=7"},
                          {"GET /a\xC3", "Unexpected character | state=1 | char=0xc3 | position=7"},
                          {"GEX /", "Unexpected character | char=0x58 | position=2"},
                          {"GET /\r\nHost:x", "Unexpected character | char=0x78 | position=12"},
                          {"GET /\r\nHo", "Unexpected end of data | size=9"},
                          {"GE", "Unexpected end of data | size=2"}}) {
        SCOPED_TRACE(c.input);
        TrickleStream stream(c.input, 1);
        HeaderReader reader;
        EXPECT_EQ(messageOf([&] { reader.parser.parse(stream); }), c.message);
    }
}

TEST(ParserTest, MatchesWordsOfUpToSixtyFourCharacters)
{
    Parser parser;
    const std::string word(64, 'w');
    parser.handlers[0] = [&] {
        // With a chunk of 5, the 64 bytes arrive over 13 reads and must still match as one word.
        parser.match(word.c_str());
        parser.finished();
    };
    parser.setInitialState(0);
    TrickleStream exact(word, 5);
    parser.parse(exact);
    EXPECT_EQ(parser.position(), 64);

    const std::string longer(65, 'w');
    // 65 bytes exceed the limit, so match() refuses before reading and the stream stays at 0.
    parser.handlers[0] = [&] { parser.match(longer.c_str()); };
    TrickleStream untouched(longer, 100);
    EXPECT_EQ(messageOf([&] { parser.parse(untouched); }), "Matching of up to 64 characters is supported");
    EXPECT_EQ(untouched.at(), 0u);

    // All three bytes stay consumed after a mismatch.
    parser.handlers[0] = [&] { parser.match("GET"); };
    TrickleStream mismatch("GEX", 1);
    EXPECT_THROW(parser.parse(mismatch), UnexpectedCharException);
    EXPECT_EQ(mismatch.at(), 3u);
}

TEST(ParserTest, ReadingOperationsAtTheEdges)
{
    Parser parser;
    TrickleStream stream("ab", 1);
    parser.handlers[7] = [&] {
        // readString(0) gives an empty string, and peekChar() leaves the position at 0.
        EXPECT_EQ(parser.readString(0), "");
        EXPECT_EQ(parser.peekChar(), 'a');
        EXPECT_EQ(parser.position(), 0);
        EXPECT_EQ(parser.nextChar(), 'a');
        // returnChar() takes back the last character, putting the position back to 0 so
        // readString(2) sees both bytes again.
        parser.returnChar();
        EXPECT_EQ(parser.position(), 0);
        EXPECT_EQ(parser.readString(2), "ab");
        char c = 'x';
        // The bool form reports end of data by returning false, whereas peekChar() throws there.
        EXPECT_FALSE(parser.nextChar(c));
        EXPECT_EQ(parser.position(), 2);
        EXPECT_EQ(messageOf([&] { parser.peekChar(); }), "Unexpected end of data | size=2");
        // No handler exists for 99, so parse() throws "Unknown state" once this handler returns,
        // and the state stays 99.
        parser.setState(99);
    };
    parser.setInitialState(7);
    EXPECT_EQ(messageOf([&] { parser.parse(stream); }), "Unknown state | state=99");
    EXPECT_EQ(parser.state(), 99);
    // The parser holds no stream after a throw.
    EXPECT_THROW(parser.nextChar(), Vorn::Parser::ParserException);

    Parser idle; // initial state -1: returns without reading
    TrickleStream unread("x", 1);
    idle.parse(unread);
    EXPECT_EQ(unread.reads, 0);

    Parser empty;
    // The key exists but holds an empty std::function, so calling it throws bad_function_call.
    empty.handlers[0] = nullptr;
    empty.setInitialState(0);
    EXPECT_THROW(empty.parse(unread), std::bad_function_call);
}

TEST(ParserTest, LooksUpAHandlerOnlyWhenTheStateChanges)
{
    Parser parser;
    std::string digits;
    // State 0 never changes, so this handler runs again for each digit until nextChar(c) returns
    // false.
    parser.handlers[0] = [&] {
        char c;
        if (!parser.nextChar(c)) {
            parser.finished();
            return;
        }
        if (!Parser::digit(c))
            parser.throwUnexpectedChar(c);
        digits += c;
    };
    parser.setInitialState(0);
    Vorn::IO::StringStream stream(std::string("0123456789"), true);
    parser.parse(stream);
    EXPECT_EQ(digits, "0123456789");
    // printable excludes DEL and bytes from 0x80 up but includes space; wordChar includes the
    // underscore.
    EXPECT_TRUE(Parser::alpha('z') && !Parser::alpha('0') && Parser::wordChar('_') && !Parser::printable('\x7f') &&
                !Parser::printable('\x80') && Parser::printable(' '));
}
