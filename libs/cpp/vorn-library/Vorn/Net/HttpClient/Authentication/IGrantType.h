#pragma once

#include <optional>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::Net::HttpClient::Authentication {

/// One way of obtaining an OAuth2 token from the identity server: the client's identity and the
/// form body of the token request.
class VORN_API IGrantType {
public:
    virtual ~IGrantType();
    /// The form-encoded body of a token request (every value percent-encoded).
    virtual std::string requestBody() const = 0;
    /// The grant as a JSON object text.
    virtual std::string toJson() const = 0;
    /// Whether the grant can be sent again for a fresh token without the user's help.
    virtual bool canReplay() const { return false; }

    const std::string& clientId() const { return m_clientId; }
    std::optional<std::string> clientSecret() const { return m_clientSecret; }
    std::optional<std::string> redirectUrl() const { return m_redirectUrl; }

protected:
    IGrantType() = default;
    IGrantType(std::string clientId, std::optional<std::string> clientSecret, std::optional<std::string> redirectUrl);
    IGrantType(const IGrantType&) = default;
    IGrantType& operator=(const IGrantType&) = default;

    /// "&name=value" with the value encoded as a form value.
    static std::string formField(const char* name, const std::string& value);
    /// The client secret and the redirect URL fields, each when present.
    std::string optionalFields() const;

    std::string m_clientId;
    std::optional<std::string> m_clientSecret;
    std::optional<std::string> m_redirectUrl;
};

} // namespace Vorn::Net::HttpClient::Authentication
