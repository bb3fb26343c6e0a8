/*
 * Formats the message text of the parser exceptions.
 */
#include <Vorn/Format.h>
#include <Vorn/Parser/Exceptions.h>

namespace Vorn::Parser {

ParserException::~ParserException() = default;

// The byte goes through unsigned char first, so a high byte such as char -1 prints as 0xff instead
// of a sign-extended 0xffffffff.
UnexpectedCharException::UnexpectedCharException(int state, long long position, char c)
    : ParserException(format("Unexpected character | state=%d | char=0x%x | position=%lld", state,
                             static_cast<unsigned>(static_cast<unsigned char>(c)), position))
{
}

UnexpectedCharException::UnexpectedCharException(long long position, char c)
    : ParserException(format("Unexpected character | char=0x%x | position=%lld",
                             static_cast<unsigned>(static_cast<unsigned char>(c)), position))
{
}

UnexpectedCharException::~UnexpectedCharException() = default;

// The size is the parser's position, the count of bytes consumed before the data ended.
UnexpectedEofException::UnexpectedEofException(long long size)
    : ParserException(format("Unexpected end of data | size=%lld", size))
{
}

UnexpectedEofException::~UnexpectedEofException() = default;

} // namespace Vorn::Parser
