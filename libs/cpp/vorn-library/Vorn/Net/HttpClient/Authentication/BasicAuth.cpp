/*
 * Sends HTTP Basic credentials. The header value is encoded once at construction and set on every
 * request, and a 401 is turned into an exception rather than a retry.
 */
#include <Vorn/Encoding/Base64.h>
#include <Vorn/Exception.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpClient/Authentication/BasicAuth.h>
#include <Vorn/Net/HttpClient/StatusCodeException.h>

namespace Vorn::Net::HttpClient::Authentication {

BasicAuth::BasicAuth(const std::string& user, const std::string& password, bool isProxy) : IAuthProvider(isProxy)
{
    // Basic credentials are split at the first colon, so a colon in the user name would shift part
    // of it into the password.
    if (user.find(':') != std::string::npos) {
        throw Vorn::ArgumentException("Basic authentication user name must not contain ':'");
    }
    m_headerValue = "Basic " + Vorn::Encoding::base64Encode(user + ":" + password);
}

BasicAuth::~BasicAuth() = default;

void BasicAuth::authenticate(Vorn::Net::Http::Request& request)
{
    request.headers().set(headerName(), m_headerValue);
}

void BasicAuth::handleUnauthorizedCode(Vorn::Net::Http::Request& request, Vorn::Net::Http::Response&& response)
{
    // The credentials are fixed, so there is nothing to retry with.
    throw UnauthorizedException(request, response);
}

} // namespace Vorn::Net::HttpClient::Authentication
