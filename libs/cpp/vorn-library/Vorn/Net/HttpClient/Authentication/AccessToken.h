#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <Vorn/DateTime.h>
#include <Vorn/Net/HttpClient/Options.h>
#include <Vorn/Url.h>

namespace Vorn {
class TimeSource;
class Variant;
} // namespace Vorn

namespace Vorn::Net::HttpClient {
class Client;
}

namespace Vorn::Net::HttpClient::Authentication {

class IGrantType;

/// An OAuth2 access token and how to renew it: the identity server, the scopes, the configured
/// grant and the refresh grant the server handed out. Thread-safe: a renewal runs entirely under
/// the lock, so concurrent callers wait for one token request instead of sending their own.
/// Expiry is kept in UTC, so clock shifts of local time do not move it.
class VORN_API AccessToken {
public:
    /// `time` tells when the token expires (the system's clock unless given).
    AccessToken(const Vorn::Url& identityServer, const std::string& scopes, std::unique_ptr<IGrantType> grant,
                const Options& options, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    /// From a document written by toJson.
    explicit AccessToken(const Vorn::Variant& json, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~AccessToken();
    AccessToken(const AccessToken&) = delete;
    AccessToken& operator=(const AccessToken&) = delete;

    /// Token type, a blank and the token; renews first when there is none or it expired.
    std::string accessToken();
    std::string accessTokenWithoutTokenType();
    std::optional<std::string> refreshToken();
    /// The next use renews.
    void clearToken();
    std::string identityServer() const;
    /// The whole state, secrets included: store it protected and never log it.
    std::string toJson();

private:
    void renewIfNeeded();
    void requestAccessToken();
    Vorn::Variant sendTokenRequest();
    Vorn::Variant postGrant(Client& client, const IGrantType& grant);
    Vorn::DateTime now() const;

    Vorn::DateTime m_expireAt;
    std::string m_accessToken;
    std::string m_tokenType;
    std::string m_scopes;
    Vorn::Url m_identityServer;
    std::shared_ptr<IGrantType> m_grant;
    std::shared_ptr<IGrantType> m_refreshGrant;
    std::mutex m_tokenMutex;
    Options m_options;
    std::shared_ptr<Vorn::TimeSource> m_time;
};

} // namespace Vorn::Net::HttpClient::Authentication
