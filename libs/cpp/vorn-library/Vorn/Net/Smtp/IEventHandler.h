#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Net {
class IpAddress;
}

namespace Vorn::Net::Smtp {

struct Email;

/// The plug-in's decisions and delivery target. Called from several connections at once.
class VORN_API IEventHandler {
public:
    IEventHandler() = default;
    IEventHandler(const IEventHandler&) = default;
    IEventHandler& operator=(const IEventHandler&) = default;
    virtual ~IEventHandler();
    /// Whether mail for the recipient (lower case) from that client is taken.
    virtual bool acceptRecipient(const std::string& recipient, const Vorn::Net::IpAddress& client) = 0;
    /// One accepted, parsed message; may throw, which refuses it.
    virtual void onEmail(Email& email) = 0;
};

} // namespace Vorn::Net::Smtp
