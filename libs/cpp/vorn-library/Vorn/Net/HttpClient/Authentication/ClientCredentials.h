#pragma once

#include <Vorn/Net/HttpClient/Authentication/IGrantType.h>

namespace Vorn::Net::HttpClient::Authentication {

/// The "client_credentials" grant: the client's own id and secret, which can be sent again at any time.
class VORN_API ClientCredentials : public IGrantType {
public:
    ClientCredentials(std::string clientId, std::string clientSecret);
    ~ClientCredentials() override;

    std::string requestBody() const override;
    std::string toJson() const override;
    bool canReplay() const override { return true; }
};

} // namespace Vorn::Net::HttpClient::Authentication
