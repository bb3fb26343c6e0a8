#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Net::Http {
class Request;
class Response;
} // namespace Vorn::Net::Http

namespace Vorn::Net::HttpClient::Authentication {

/// Puts credentials on the client's requests and decides what a refusal (401 from the server, 407
/// from the proxy) means. The header written follows `isProxy`: "Proxy-Authorization" or
/// "Authorization".
class VORN_API IAuthProvider {
public:
    static const std::string AUTHORIZATION_HEADER_NAME;
    static const std::string PROXY_AUTHORIZATION_HEADER_NAME;

    virtual ~IAuthProvider();
    /// Adds (or replaces) the provider's header on the request.
    virtual void authenticate(Vorn::Net::Http::Request& request) = 0;
    /// The request was refused; returning means the client may send it once more, throwing ends it.
    virtual void handleUnauthorizedCode(Vorn::Net::Http::Request& request, Vorn::Net::Http::Response&& response) = 0;

    bool isProxy() const { return m_isProxy; }

protected:
    explicit IAuthProvider(bool isProxy = false) : m_isProxy(isProxy) {}
    IAuthProvider(const IAuthProvider&) = default;
    IAuthProvider& operator=(const IAuthProvider&) = default;
    const std::string& headerName() const
    {
        return m_isProxy ? PROXY_AUTHORIZATION_HEADER_NAME : AUTHORIZATION_HEADER_NAME;
    }

    bool m_isProxy;
};

} // namespace Vorn::Net::HttpClient::Authentication
