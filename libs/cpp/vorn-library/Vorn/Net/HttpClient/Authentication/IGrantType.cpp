/*
 * Stores the client identity that every grant shares and builds the encoded form fields that grant
 * bodies are assembled from. Subclasses append formField and optionalFields output after their own
 * grant_type.
 */
#include <Vorn/Net/HttpClient/Authentication/IGrantType.h>
#include <Vorn/Url.h>

namespace Vorn::Net::HttpClient::Authentication {

IGrantType::IGrantType(std::string clientId, std::optional<std::string> clientSecret,
                       std::optional<std::string> redirectUrl)
    : m_clientId(std::move(clientId)), m_clientSecret(std::move(clientSecret)), m_redirectUrl(std::move(redirectUrl))
{
}

IGrantType::~IGrantType() = default;

std::string IGrantType::formField(const char* name, const std::string& value)
{
    // Bit 0: '/' is encoded as well, as a form value requires.
    return std::string("&") + name + "=" + Vorn::Url::encode(value, 1);
}

std::string IGrantType::optionalFields() const
{
    // The secret comes before redirect_uri. With neither set the result is empty and the body ends
    // at its last required field.
    std::string fields;
    if (m_clientSecret) {
        fields += formField("client_secret", *m_clientSecret);
    }
    if (m_redirectUrl) {
        fields += formField("redirect_uri", *m_redirectUrl);
    }
    return fields;
}

} // namespace Vorn::Net::HttpClient::Authentication
