/*
 * Builds the form body and the JSON form of the authorization code grant; the JSON keys are the
 * ones makeGrant in AccessToken reads back.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Net/HttpClient/Authentication/AuthorizationCode.h>

namespace Vorn::Net::HttpClient::Authentication {

AuthorizationCode::AuthorizationCode(std::string clientId, std::optional<std::string> clientSecret,
                                     std::optional<std::string> redirectUrl, std::string code)
    : IGrantType(std::move(clientId), std::move(clientSecret), std::move(redirectUrl)), m_code(std::move(code))
{
}

AuthorizationCode::~AuthorizationCode() = default;

std::string AuthorizationCode::requestBody() const
{
    // grant_type and the code come first, then the client id, then whatever optionalFields adds.
    return "grant_type=authorization_code" + formField("code", m_code) + formField("client_id", m_clientId) +
           optionalFields();
}

std::string AuthorizationCode::toJson() const
{
    Vorn::Json::Object json;
    json.add("type", "authorization_code");
    json.add("clientId", m_clientId);
    json.add("clientSecret", m_clientSecret);
    json.add("redirectUrl", m_redirectUrl);
    json.add("code", m_code);
    return json.toJson();
}

} // namespace Vorn::Net::HttpClient::Authentication
