#pragma once

#include <Vorn/Net/HttpClient/Exception.h>

namespace Vorn::Net::HttpClient {

/// A response that breaks HTTP/1.1: a status line, header block or body framing the client cannot
/// read. "Malformed response | error=<what the reader found> | request=<method> <request-URI>";
/// the reader's leading server status (such as "400 Bad Request") is left out, as no server sent it.
class VORN_API MalformedResponseException : public Exception {
public:
    MalformedResponseException(const std::string& readerError, const std::string& request);
    ~MalformedResponseException() override;
};

} // namespace Vorn::Net::HttpClient
