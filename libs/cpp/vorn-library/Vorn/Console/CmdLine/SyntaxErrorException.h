#pragma once

#include <Vorn/Exception.h>

namespace Vorn::Console::CmdLine {

/// A command line that does not follow the declared options; the console frame turns it into exit code 99.
class VORN_API SyntaxErrorException : public GenericException {
public:
    SyntaxErrorException() : GenericException("Syntax error") {}
    explicit SyntaxErrorException(const std::string& message) : GenericException(message) {}
    ~SyntaxErrorException() override;
};

} // namespace Vorn::Console::CmdLine
