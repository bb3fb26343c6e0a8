#pragma once

#include <optional>
#include <string>
#include <vector>
#include <Vorn/Platform/ServiceProxy.h>

namespace Vorn::Platform::Proxy {

/// The client of a mail service (any service with the interface "SendEmail").
class VORN_API SendEmailProxy : public ServiceProxy {
public:
    static const char* const interfaceName;

    /// An attachment as the mail service identifies it, with an optional name of its own. Sent as
    /// one string, `path` or `path` "=" `name`: a path that holds "=" cannot be told apart from a
    /// named one, so it is not carried faithfully.
    struct Attachment {
        std::string path;
        std::optional<std::string> name;
    };

    SendEmailProxy(IServiceCaller& caller, const std::string& reference);
    SendEmailProxy(const SendEmailProxy&) = default;
    SendEmailProxy(SendEmailProxy&&) noexcept = default;
    ~SendEmailProxy() override;

    void send(const std::string& to, const std::string& subject, const std::string& body,
              const std::vector<Attachment>& attachments);
    void sendQueue();
};

} // namespace Vorn::Platform::Proxy
