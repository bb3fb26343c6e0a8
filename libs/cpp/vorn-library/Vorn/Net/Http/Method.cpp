/*
 * Defines the method name constants and tells which methods carry a request body; the comparison
 * is exact, so "post" gives false.
 */
#include <Vorn/Net/Http/Method.h>

namespace Vorn::Net::Http {

const std::string Method::GET = "GET";
const std::string Method::POST = "POST";
const std::string Method::PUT = "PUT";
const std::string Method::DELETE = "DELETE";
const std::string Method::PATCH = "PATCH";
const std::string Method::CONNECT = "CONNECT";

bool Method::hasRequestBody(const std::string& method)
{
    return method == POST || method == PUT || method == PATCH;
}

} // namespace Vorn::Net::Http
