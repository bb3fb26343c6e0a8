/*
 * Turns a refresh token plus the client identity into a refresh_token grant, either from explicit
 * fields or by copying another grant's identity. The body puts the refresh token first, then
 * client_id, then the optional secret and redirect_uri from optionalFields.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Net/HttpClient/Authentication/RefreshToken.h>

namespace Vorn::Net::HttpClient::Authentication {

RefreshToken::RefreshToken(std::string clientId, std::optional<std::string> clientSecret,
                           std::optional<std::string> redirectUrl, std::string refreshToken)
    : IGrantType(std::move(clientId), std::move(clientSecret), std::move(redirectUrl)),
      m_refreshToken(std::move(refreshToken))
{
}

// Delegates through the getters, so the other grant's identity is copied and that grant is left
// unchanged.
RefreshToken::RefreshToken(const IGrantType& grant, std::string refreshToken)
    : RefreshToken(grant.clientId(), grant.clientSecret(), grant.redirectUrl(), std::move(refreshToken))
{
}

RefreshToken::~RefreshToken() = default;

std::string RefreshToken::requestBody() const
{
    return "grant_type=refresh_token" + formField("refresh_token", m_refreshToken) +
           formField("client_id", m_clientId) + optionalFields();
}

std::string RefreshToken::toJson() const
{
    Vorn::Json::Object json;
    json.add("type", "refresh_token");
    json.add("refreshToken", m_refreshToken);
    json.add("redirectUrl", m_redirectUrl);
    json.add("clientId", m_clientId);
    json.add("clientSecret", m_clientSecret);
    return json.toJson();
}

} // namespace Vorn::Net::HttpClient::Authentication
