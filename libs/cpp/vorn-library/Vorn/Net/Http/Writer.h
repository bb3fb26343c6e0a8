#pragma once

#include <Vorn/Export.h>

namespace Vorn::IO {
class IStream;
}

namespace Vorn::Net::Http {

class Headers;
class Request;
class Response;

/// Writes messages as they are: no header is added, removed or recomputed, no transfer coding is
/// applied, nothing is flushed. A CR or LF in a header name or value, the method, the request
/// target or the reason phrase throws ArgumentException before anything is written, so outside
/// input placed in a header cannot split the message.
class VORN_API Writer {
public:
    static void writeRequest(Vorn::IO::IStream& out, const Request& request);
    static void writeRequestLine(Vorn::IO::IStream& out, const Request& request);
    static void writeRequestHeaders(Vorn::IO::IStream& out, const Headers& headers);
    static void writeRequestBody(Vorn::IO::IStream& out, Vorn::IO::IStream& body);
    static void writeResponse(Vorn::IO::IStream& out, const Response& response);
    /// Status line and headers only, for a response that carries no body.
    static void writeResponseHead(Vorn::IO::IStream& out, const Response& response);
};

} // namespace Vorn::Net::Http
