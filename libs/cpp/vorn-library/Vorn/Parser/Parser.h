#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <Vorn/Export.h>
#include <Vorn/Parser/Exceptions.h>
#include <Vorn/UniqueFunction.h>

namespace Vorn::IO {
class IStream;
}

namespace Vorn::Parser {

/// A state machine over a byte stream: each state number has a handler, and `parse` calls the
/// handler of the current state until one declares the parse finished (state -1). Handlers consume
/// bytes through the reading operations, which count the position and raise uniform errors. Reads
/// of several bytes wait for all of them across short reads (socket and pipe streams deliver data
/// in pieces); only a read that delivers nothing is the end of data. One thread at a time.
class VORN_API Parser {
public:
    static constexpr int Finished = -1;

    /// The handler of each state; filled by the owner before parse.
    std::unordered_map<int, UniqueFunction<void()>> handlers;

    Parser() = default;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser();

    void setInitialState(int state) { m_initialState = state; }
    int state() const { return m_state; }
    void setState(int state) { m_state = state; }
    void finished() { m_state = Finished; }
    long long position() const { return m_position; }

    /// Runs the handlers from the initial state over the stream. Errors pass out as thrown; the
    /// state and position then tell where the parse stopped. The stream is not kept afterwards.
    void parse(IO::IStream& stream);

    /// The next byte; UnexpectedEofException at the end.
    char nextChar();
    /// Reads one byte into c; false at the end (the position does not move).
    bool nextChar(char& c);
    unsigned char read(bool);
    /// Exactly `size` bytes; UnexpectedEofException when the data ends first.
    void read(void* buffer, size_t size);
    std::string readString(size_t size);
    /// The next byte without consuming it; UnexpectedEofException at the end.
    char peekChar();
    /// Gives the last byte back to the stream; the position moves back by one.
    void returnChar();
    /// The next byte must be `expected`; UnexpectedCharException (without state) otherwise.
    void match(char expected);
    /// The next bytes must be `text` (at most 64 characters).
    void match(const char* text);
    [[noreturn]] void throwUnexpectedChar(char c) const;
    [[noreturn]] void throwUnexpectedEof() const;

    static bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool printable(char c) { return c >= 32 && c <= 126; }
    static bool wordChar(char c) { return alpha(c) || digit(c) || c == '_'; }

private:
    IO::IStream& stream() const;
    /// Reads until `size` bytes arrived or the stream has no more; returns the count.
    size_t readFully(void* buffer, size_t size);

    int m_initialState = Finished;
    int m_state = Finished;
    IO::IStream* m_stream = nullptr;
    long long m_position = 0;
    char m_last = 0;
};

} // namespace Vorn::Parser
