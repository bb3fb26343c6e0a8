#pragma once

#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpClient/Exception.h>

namespace Vorn::Net::HttpClient {

/// A response status the client does not accept. Keeps copies of the request and the response (the
/// response shares its body stream, which may still read from the connection). The message is
/// "<code> <standard phrase> | request=<method> <request-URI>". The subclasses name the statuses a
/// caller commonly tells apart.
class VORN_API StatusCodeException : public Exception {
public:
    StatusCodeException(const Vorn::Net::Http::Request& request, const Vorn::Net::Http::Response& response);
    ~StatusCodeException() override;

    const Vorn::Net::Http::Request& request() const { return m_request; }
    const Vorn::Net::Http::Response& response() const { return m_response; }
    Vorn::Net::Http::Response& response() { return m_response; }

private:
    Vorn::Net::Http::Request m_request;
    Vorn::Net::Http::Response m_response;
};

/// 401 or 407 that is not retried, or a CONNECT answered with 407.
class VORN_API UnauthorizedException : public StatusCodeException {
public:
    using StatusCodeException::StatusCodeException;
    ~UnauthorizedException() override;
};

class VORN_API BadRequestException : public StatusCodeException {
public:
    using StatusCodeException::StatusCodeException;
    ~BadRequestException() override;
};

class VORN_API ForbiddenException : public StatusCodeException {
public:
    using StatusCodeException::StatusCodeException;
    ~ForbiddenException() override;
};

class VORN_API NotFoundException : public StatusCodeException {
public:
    using StatusCodeException::StatusCodeException;
    ~NotFoundException() override;
};

class VORN_API InternalServerException : public StatusCodeException {
public:
    using StatusCodeException::StatusCodeException;
    ~InternalServerException() override;
};

/// A proxy answered the CONNECT with a status other than 200 and 407.
class VORN_API ProxyConnectionException : public StatusCodeException {
public:
    using StatusCodeException::StatusCodeException;
    ~ProxyConnectionException() override;
};

} // namespace Vorn::Net::HttpClient
