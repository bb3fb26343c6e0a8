/*
 * Wraps an AccessToken that holds the grant and the cached token, and forwards every token
 * operation to it. The client calls authenticate before each send and handleUnauthorizedCode after
 * a refusal. The latter drops the cached token and gets a new one at once, so the resend carries
 * it. extractToken is static and reads an incoming request's Authorization header, whatever token
 * this provider holds.
 */
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpClient/Authentication/OAuth2.h>

#include <algorithm>

namespace Vorn::Net::HttpClient::Authentication {

const std::string OAuth2::bearerName = "Bearer";

// grantType and time are moved out of config, which is left without them.
OAuth2::OAuth2(Config&& config, bool isProxy)
    : IAuthProvider(isProxy),
      m_token(std::make_unique<AccessToken>(config.identityServer, config.scopes, std::move(config.grantType),
                                            config.options, std::move(config.time)))
{
}

OAuth2::OAuth2(const Vorn::Variant& json, bool isProxy)
    : IAuthProvider(isProxy), m_token(std::make_unique<AccessToken>(json))
{
}

OAuth2::OAuth2(OAuth2&&) noexcept = default;
OAuth2& OAuth2::operator=(OAuth2&&) noexcept = default;
OAuth2::~OAuth2() = default;

void OAuth2::authenticate(Vorn::Net::Http::Request& request)
{
    request.headers().set(headerName(), accessToken());
}

void OAuth2::handleUnauthorizedCode(Vorn::Net::Http::Request&, Vorn::Net::Http::Response&&)
{
    // The new token is requested here, so a failure throws from this call and ends the request
    // under the provider contract.
    m_token->clearToken();
    (void)m_token->accessToken();
}

std::string OAuth2::accessToken()
{
    return m_token->accessToken();
}
std::string OAuth2::accessTokenWithoutTokenType()
{
    return m_token->accessTokenWithoutTokenType();
}
std::optional<std::string> OAuth2::refreshToken()
{
    return m_token->refreshToken();
}
void OAuth2::clearToken()
{
    m_token->clearToken();
}
std::string OAuth2::toJson()
{
    return m_token->toJson();
}

std::optional<std::string> OAuth2::extractToken(const Vorn::Net::Http::Request& request)
{
    static const std::string kNone;
    const std::string& value = request.headers().get(AUTHORIZATION_HEADER_NAME, kNone);
    // Example: "Bearer abc" has size 10 against a prefix of 7, position 6 holds the space, the
    // scheme matches, and "abc" is returned. "Bearer " alone fails the size check.
    const size_t prefix = bearerName.size() + 1;
    if (value.size() <= prefix || value[bearerName.size()] != ' ') {
        return std::nullopt;
    }
    // The scheme name is case-insensitive.
    const bool bearer = std::equal(bearerName.begin(), bearerName.end(), value.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (!bearer) {
        return std::nullopt;
    }
    return value.substr(prefix);
}

} // namespace Vorn::Net::HttpClient::Authentication
