/*
 * Defines the two header names that headerName chooses between, and the out-of-line virtual
 * destructor.
 */
#include <Vorn/Net/HttpClient/Authentication/IAuthProvider.h>

namespace Vorn::Net::HttpClient::Authentication {

const std::string IAuthProvider::AUTHORIZATION_HEADER_NAME = "Authorization";
const std::string IAuthProvider::PROXY_AUTHORIZATION_HEADER_NAME = "Proxy-Authorization";

IAuthProvider::~IAuthProvider() = default;

} // namespace Vorn::Net::HttpClient::Authentication
