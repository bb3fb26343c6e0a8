#pragma once

#include <string>
#include <Vorn/Export.h>
#include <Vorn/Net/Smtp/EmailContent.h>

namespace Vorn::Net::Smtp {

/// Reads a spooled message file; supplied by the plug-in. Called from several connections at once.
class VORN_API IEmailParser {
public:
    virtual ~IEmailParser();
    /// May throw: the message is then refused and its file removed.
    virtual EmailContent parse(const std::string& path) = 0;
};

} // namespace Vorn::Net::Smtp
