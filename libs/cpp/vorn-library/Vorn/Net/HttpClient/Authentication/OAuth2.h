#pragma once

#include <memory>
#include <optional>
#include <string>
#include <Vorn/Net/HttpClient/Authentication/AccessToken.h>
#include <Vorn/Net/HttpClient/Authentication/IAuthProvider.h>
#include <Vorn/Net/HttpClient/Authentication/IGrantType.h>
#include <Vorn/Net/HttpClient/Options.h>
#include <Vorn/Url.h>

namespace Vorn::Net::HttpClient::Authentication {

/// An OAuth2 bearer-token provider: obtains the token from the identity server with its grant,
/// keeps it until shortly before it expires, renews it on expiry or on a 401, prefers a refresh
/// token when the server gave one, and saves and restores its whole state as JSON. Thread-safe.
class VORN_API OAuth2 : public IAuthProvider {
public:
    struct Config {
        Vorn::Url identityServer;
        std::string scopes;
        std::unique_ptr<IGrantType> grantType;
        Options options;
        /// Tells when the token expires; empty: the system's clock.
        std::shared_ptr<Vorn::TimeSource> time;
    };

    static const std::string bearerName;

    OAuth2(Config&& config, bool isProxy);
    /// From a document written by toJson.
    OAuth2(const Vorn::Variant& json, bool isProxy);
    OAuth2(OAuth2&&) noexcept;
    OAuth2& operator=(OAuth2&&) noexcept;
    ~OAuth2() override;

    /// Sets the header to the token, requesting one first when needed.
    void authenticate(Vorn::Net::Http::Request& request) override;
    /// Drops the token and requests a new one; the client then sends the request once more.
    void handleUnauthorizedCode(Vorn::Net::Http::Request& request, Vorn::Net::Http::Response&& response) override;

    std::string accessToken();
    std::string accessTokenWithoutTokenType();
    std::optional<std::string> refreshToken();
    void clearToken();
    std::string toJson();

    /// The token of an "Authorization: Bearer <token>" header; nothing for another scheme, a
    /// missing header or an empty token.
    static std::optional<std::string> extractToken(const Vorn::Net::Http::Request& request);

private:
    std::unique_ptr<AccessToken> m_token;
};

} // namespace Vorn::Net::HttpClient::Authentication
