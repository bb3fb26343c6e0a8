/*
 * Keeps an OAuth2 access token valid by posting a grant to the identity server as a form and
 * parsing the JSON reply. The grant posted is the configured one, or the refresh grant an earlier
 * reply handed out. The public getters take the mutex and call renewIfNeeded, which goes through
 * requestAccessToken, sendTokenRequest and postGrant; these private steps expect the lock to be
 * held. If the server rejects a refresh grant as invalid_grant, that grant is dropped and the
 * original grant is retried once, provided it can be replayed. toJson and the JSON constructor
 * round-trip the state, with makeGrant rebuilding the grant from its "type" field.
 */
#include <Vorn/Format.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Net/HttpClient/Authentication/AccessToken.h>
#include <Vorn/Net/HttpClient/Authentication/AuthorizationCode.h>
#include <Vorn/Net/HttpClient/Authentication/ClientCredentials.h>
#include <Vorn/Net/HttpClient/Authentication/RefreshToken.h>
#include <Vorn/Net/HttpClient/Client.h>
#include <Vorn/Net/HttpClient/StatusCodeException.h>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/TimeSource.h>
#include <Vorn/Variant.h>

namespace Vorn::Net::HttpClient::Authentication {

namespace {

const std::string kFormContentType = "application/x-www-form-urlencoded";
// Used when the reply has no "expires_in".
constexpr int kDefaultExpiresIn = 30000000;
// A token is renewed this long before the server would refuse it.
constexpr int kExpiryMargin = 20;
// A token reply is a small JSON document: an identity server sending more is not one.
constexpr int64_t kTokenReplyLimit = 65536;

/// The options of the token requests: the caller's, held to the token reply's size and to the
/// identity server's origin (a redirect elsewhere would carry the grant's secrets there).
Options tokenRequestOptions(Options options)
{
    options.contentType = kFormContentType;
    options.sameOriginRedirectsOnly = true;
    // Example: maxBodySize 0 or 1000000 becomes 65536, while 4096 stays 4096.
    if (options.maxBodySize <= 0 || options.maxBodySize > kTokenReplyLimit) {
        options.maxBodySize = kTokenReplyLimit;
    }
    return options;
}

std::optional<std::string> optionalText(const Vorn::Variant& json, const char* key)
{
    // Both an absent key and a JSON null give no value, so an optional secret saved as null comes
    // back as no value rather than as an empty string.
    if (!json.contains(key) || json[key].isNull()) {
        return std::nullopt;
    }
    return static_cast<std::string>(json[key]);
}

std::shared_ptr<IGrantType> makeGrant(const Vorn::Variant& json)
{
    // The keys mirror what each grant's toJson writes, and an unknown type throws below.
    // client_credentials reads its secret as required; the other two grants take it as optional.
    const std::string type = static_cast<std::string>(json["type"]);
    if (type == "authorization_code") {
        return std::make_shared<AuthorizationCode>(
            static_cast<std::string>(json["clientId"]), optionalText(json, "clientSecret"),
            optionalText(json, "redirectUrl"), static_cast<std::string>(json["code"]));
    }
    if (type == "client_credentials") {
        return std::make_shared<ClientCredentials>(static_cast<std::string>(json["clientId"]),
                                                   static_cast<std::string>(json["clientSecret"]));
    }
    if (type == "refresh_token") {
        return std::make_shared<RefreshToken>(static_cast<std::string>(json["clientId"]),
                                              optionalText(json, "clientSecret"), optionalText(json, "redirectUrl"),
                                              static_cast<std::string>(json["refreshToken"]));
    }
    throw Vorn::GenericException(Vorn::format("Unknown grant type | type=%s", type.c_str()));
}

bool isLoopbackHost(const std::string& host)
{
    // Only the literal name "localhost" and IP literals that are loopback addresses pass. Any
    // other name is not resolved and counts as remote.
    if (host == "localhost") {
        return true;
    }
    const auto address = Vorn::Net::stringToIp(host);
    return address && address->isLoopback();
}

} // namespace

AccessToken::AccessToken(const Vorn::Url& identityServer, const std::string& scopes, std::unique_ptr<IGrantType> grant,
                         const Options& options, std::shared_ptr<Vorn::TimeSource> time)
    : m_scopes(scopes), m_identityServer(identityServer), m_grant(std::move(grant)),
      m_options(tokenRequestOptions(options)), m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

AccessToken::AccessToken(const Vorn::Variant& json, std::shared_ptr<Vorn::TimeSource> time)
    : m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
    // An empty "expireAt" leaves the default DateTime in place.
    const std::string expireAt = static_cast<std::string>(json["expireAt"]);
    if (!expireAt.empty()) {
        m_expireAt.setFromSql(expireAt);
    }
    m_accessToken = static_cast<std::string>(json["accessToken"]);
    m_tokenType = static_cast<std::string>(json["tokenType"]);
    m_identityServer = Vorn::Url(static_cast<std::string>(json["identityServer"]));
    m_scopes = json.value("scopes", "");
    const Vorn::Variant& grant = json["grantType"];
    m_grant = makeGrant(grant);
    // A saved refresh grant serves as both the grant and the refresh grant, because toJson writes
    // only the refresh grant when there is one.
    if (static_cast<std::string>(grant["type"]) == "refresh_token") {
        m_refreshGrant = m_grant;
    }
    // The options are not part of the JSON, so default options go through the same token-request
    // rules as in the other constructor.
    m_options = tokenRequestOptions(m_options);
}

AccessToken::~AccessToken() = default;

Vorn::DateTime AccessToken::now() const
{
    return m_time->utcNow();
}

void AccessToken::renewIfNeeded()
{
    // Callers hold m_tokenMutex. A token that has not yet reached m_expireAt is reused without any
    // request.
    if (m_accessToken.empty() || m_expireAt < now()) {
        requestAccessToken();
    }
}

std::string AccessToken::accessToken()
{
    std::lock_guard lock(m_tokenMutex);
    renewIfNeeded();
    return m_tokenType + " " + m_accessToken;
}

std::string AccessToken::accessTokenWithoutTokenType()
{
    std::lock_guard lock(m_tokenMutex);
    renewIfNeeded();
    return m_accessToken;
}

std::optional<std::string> AccessToken::refreshToken()
{
    std::lock_guard lock(m_tokenMutex);
    // Only a refresh grant that came from a reply, or was restored from JSON, is consulted. The
    // configured grant is never asked, even if it is a RefreshToken.
    const auto* refresh = dynamic_cast<const RefreshToken*>(m_refreshGrant.get());
    if (refresh == nullptr) {
        return std::nullopt;
    }
    return refresh->refreshToken();
}

void AccessToken::clearToken()
{
    std::lock_guard lock(m_tokenMutex);
    // Only the token is cleared; the expiry, type and grants stay, so the next renewal may still
    // use the refresh grant.
    m_accessToken.clear();
}

std::string AccessToken::identityServer() const
{
    return m_identityServer.toString();
}

std::string AccessToken::toJson()
{
    std::lock_guard lock(m_tokenMutex);
    Vorn::Json::Object json;
    json.add("expireAt", m_expireAt.formatSql());
    json.add("accessToken", m_accessToken);
    json.add("tokenType", m_tokenType);
    json.add("scopes", m_scopes);
    json.add("identityServer", m_identityServer.toString());
    // Only one grant is written: the refresh grant when there is one, in which case the configured
    // grant is not saved.
    json.addJson("grantType", (m_refreshGrant ? m_refreshGrant : m_grant)->toJson());
    return json.toJson();
}

void AccessToken::requestAccessToken()
{
    // Nothing is assigned until the reply is in and its fields are read, so a failed request
    // leaves the previous token and grants as they were.
    const Vorn::Variant reply = sendTokenRequest();
    const std::string tokenType = static_cast<std::string>(reply["token_type"]);
    const std::string accessToken = static_cast<std::string>(reply["access_token"]);
    const int expires = reply.value<int>("expires_in", kDefaultExpiresIn);
    m_tokenType = tokenType;
    m_accessToken = accessToken;
    // Example: expires_in 3600 sets m_expireAt to now() + 3600 - 20, so renewal starts 20 of those
    // units early.
    m_expireAt = now() + static_cast<long long>(expires) - kExpiryMargin;
    if (reply.contains("refresh_token") && !reply["refresh_token"].isNull()) {
        // A new refresh token replaces any earlier refresh grant, and a reply without one keeps
        // the existing refresh grant.
        m_refreshGrant = std::make_shared<RefreshToken>(*m_grant, static_cast<std::string>(reply["refresh_token"]));
    }
}

Vorn::Variant AccessToken::sendTokenRequest()
{
    // The grant carries the client secret and refresh token: plain http only where nothing
    // leaves the machine.
    const bool secure = m_identityServer.scheme() == "https";
    // Plain http is allowed only to a loopback host; any other non-https URL throws before a
    // connection is made.
    if (!secure && !isLoopbackHost(m_identityServer.host())) {
        throw Vorn::GenericException(
            Vorn::format("OAuth2 identity server must use https | url=%s", m_identityServer.toString().c_str()));
    }
    Client client(m_identityServer.host(), m_identityServer.port(), secure, m_options);
    if (!m_refreshGrant) {
        return postGrant(client, *m_grant);
    }
    try {
        return postGrant(client, *m_refreshGrant);
    } catch (const BadRequestException& e) {
        std::string error;
        try {
            error = e.response().bodyJson().value("error", "");
        } catch (const std::exception&) {
        }
        if (error != "invalid_grant" || !m_grant->canReplay()) {
            throw;
        }
    }
    // The failed attempt's connection is closed and the refresh grant dropped before the original
    // grant is posted, so a second failure propagates with no further fallback.
    client.close();
    m_refreshGrant.reset();
    return postGrant(client, *m_grant);
}

Vorn::Variant AccessToken::postGrant(Client& client, const IGrantType& grant)
{
    Vorn::Net::Http::Headers headers;
    headers.set("Content-Type", kFormContentType);
    headers.set("User-Agent", "Pendra OAuth2");
    // The scopes are URL-encoded and appended after the grant's own fields.
    const std::string body = grant.requestBody() + "&scope=" + Vorn::Url::encode(m_scopes, 1);
    // An identity server URL without a path posts to "/".
    const std::string path = m_identityServer.path().empty() ? "/" : m_identityServer.path();
    try {
        return client.post(path, body, headers).bodyJson();
    } catch (StatusCodeException& e) {
        // The answer must stay readable after the connection is gone.
        Vorn::Net::Http::Response& response = e.response();
        std::string text;
        try {
            // A body that cannot be read becomes empty text, so the status error is still thrown.
            text = response.body()->toString();
        } catch (const std::exception&) {
        }
        response.setBody(std::make_shared<Vorn::IO::StringStream>(text, true));
        // Rethrows the same exception object, whose response now holds the body in memory.
        throw;
    }
}

} // namespace Vorn::Net::HttpClient::Authentication
