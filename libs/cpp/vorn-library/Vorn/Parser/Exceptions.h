#pragma once

#include <Vorn/Exception.h>

namespace Vorn::Parser {

/// An error of a byte-stream parser.
class VORN_API ParserException : public GenericException {
public:
    explicit ParserException(const std::string& message) : GenericException(message) {}
    ~ParserException() override;
};

/// A byte the parser did not expect: "Unexpected character | state=%d | char=0x%x | position=%lld",
/// or without the state for parsers that have none. The byte prints as its unsigned value.
class VORN_API UnexpectedCharException : public ParserException {
public:
    UnexpectedCharException(int state, long long position, char c);
    UnexpectedCharException(long long position, char c);
    ~UnexpectedCharException() override;
};

/// The data ended early: "Unexpected end of data | size=%lld" with the bytes consumed.
class VORN_API UnexpectedEofException : public ParserException {
public:
    explicit UnexpectedEofException(long long size);
    ~UnexpectedEofException() override;
};

} // namespace Vorn::Parser
