/*
 * Builds the client_credentials token request body and its JSON form from the identity held by
 * IGrantType. The secret always goes into the body, and no redirect URL is ever set.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Net/HttpClient/Authentication/ClientCredentials.h>

namespace Vorn::Net::HttpClient::Authentication {

ClientCredentials::ClientCredentials(std::string clientId, std::string clientSecret)
    : IGrantType(std::move(clientId), std::move(clientSecret), std::nullopt)
{
}

ClientCredentials::~ClientCredentials() = default;

std::string ClientCredentials::requestBody() const
{
    // An absent secret would give an empty client_secret field.
    return "grant_type=client_credentials" + formField("client_id", m_clientId) +
           formField("client_secret", m_clientSecret.value_or(std::string()));
}

std::string ClientCredentials::toJson() const
{
    Vorn::Json::Object json;
    json.add("type", "client_credentials");
    json.add("clientId", m_clientId);
    json.add("clientSecret", m_clientSecret);
    return json.toJson();
}

} // namespace Vorn::Net::HttpClient::Authentication
