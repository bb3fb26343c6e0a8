#pragma once

#include <Vorn/Net/HttpClient/Authentication/IGrantType.h>

namespace Vorn::Net::HttpClient::Authentication {

/// The "refresh_token" grant: a refresh token the identity server handed out earlier.
class VORN_API RefreshToken : public IGrantType {
public:
    RefreshToken(std::string clientId, std::optional<std::string> clientSecret, std::optional<std::string> redirectUrl,
                 std::string refreshToken);
    /// The client identity of another grant with a new refresh token.
    RefreshToken(const IGrantType& grant, std::string refreshToken);
    ~RefreshToken() override;

    std::string requestBody() const override;
    std::string toJson() const override;
    const std::string& refreshToken() const { return m_refreshToken; }

private:
    std::string m_refreshToken;
};

} // namespace Vorn::Net::HttpClient::Authentication
