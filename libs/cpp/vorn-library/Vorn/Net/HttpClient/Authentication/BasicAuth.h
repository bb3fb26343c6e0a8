#pragma once

#include <Vorn/Net/HttpClient/Authentication/IAuthProvider.h>

namespace Vorn::Net::HttpClient::Authentication {

/// Fixed user name and password sent as "Basic" credentials. A refusal is final.
class VORN_API BasicAuth : public IAuthProvider {
public:
    /// A user name containing ':' cannot be told apart from the password by the server and throws
    /// ArgumentException.
    BasicAuth(const std::string& user, const std::string& password, bool isProxy);
    BasicAuth(const BasicAuth&) = default;
    BasicAuth(BasicAuth&&) = default;
    BasicAuth& operator=(const BasicAuth&) = default;
    BasicAuth& operator=(BasicAuth&&) = default;
    ~BasicAuth() override;

    void authenticate(Vorn::Net::Http::Request& request) override;
    /// Throws UnauthorizedException: the same credentials cannot succeed a second time.
    void handleUnauthorizedCode(Vorn::Net::Http::Request& request, Vorn::Net::Http::Response&& response) override;

    const std::string& headerValue() const { return m_headerValue; }

private:
    std::string m_headerValue;
};

} // namespace Vorn::Net::HttpClient::Authentication
