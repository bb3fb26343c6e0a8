/*
 * Builds the status exception's message from the status code, its standard phrase (not the one the
 * server sent), and the request's method and URI. It keeps copies of the request and the response,
 * and passes the status as the exception's code. The destructors of every subclass are defined
 * here as well.
 */
#include <Vorn/Format.h>
#include <Vorn/Net/HttpClient/StatusCodeException.h>

namespace Vorn::Net::HttpClient {

StatusCodeException::StatusCodeException(const Vorn::Net::Http::Request& request,
                                         const Vorn::Net::Http::Response& response)
    : Exception(Vorn::format("%d %s | request=%s %s", response.statusCode(),
                             Vorn::Net::Http::Response::standardReasonPhrase(response.statusCode()).c_str(),
                             request.method().c_str(), request.requestUri().c_str()),
                response.statusCode()),
      m_request(request), m_response(response)
{
}

StatusCodeException::~StatusCodeException() = default;
UnauthorizedException::~UnauthorizedException() = default;
BadRequestException::~BadRequestException() = default;
ForbiddenException::~ForbiddenException() = default;
NotFoundException::~NotFoundException() = default;
InternalServerException::~InternalServerException() = default;
ProxyConnectionException::~ProxyConnectionException() = default;

} // namespace Vorn::Net::HttpClient
