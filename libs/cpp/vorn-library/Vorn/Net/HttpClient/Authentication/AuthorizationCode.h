/*
 * Declares the authorization code grant, which adds the one-time code to the client data that
 * IGrantType holds.
 */
#pragma once

#include <Vorn/Net/HttpClient/Authentication/IGrantType.h>

namespace Vorn::Net::HttpClient::Authentication {

/// The "authorization_code" grant: a one-time code the user's authorization produced.
class VORN_API AuthorizationCode : public IGrantType {
public:
    AuthorizationCode(std::string clientId, std::optional<std::string> clientSecret,
                      std::optional<std::string> redirectUrl, std::string code);
    ~AuthorizationCode() override;

    std::string requestBody() const override;
    std::string toJson() const override;
    const std::string& code() const { return m_code; }

private:
    // Sent as the "code" form field and saved under "code" in the JSON.
    std::string m_code;
};

} // namespace Vorn::Net::HttpClient::Authentication
