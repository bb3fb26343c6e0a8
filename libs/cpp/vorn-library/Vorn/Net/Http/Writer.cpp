#include <cstring>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/IStream.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/Http/Writer.h>

namespace Vorn::Net::Http {

namespace {

// A small body that can tell its length goes out in the same write as the head, so the two do
// not travel as separate segments.
constexpr int64_t kCoalesceLimit = 16384;

void checkField(const char* what, const std::string& text)
{
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw ArgumentException(format("HTTP message field contains a line break | field=%s", what));
    }
}

void appendRequestLine(std::string& head, const Request& request)
{
    checkField("method", request.method());
    checkField("requestUri", request.requestUri());
    head.append(request.method()).append(" ").append(request.requestUri());
    head.append(format(" HTTP/%d.%d\r\n", request.version().major(), request.version().minor()));
}

void appendHeaders(std::string& head, const Headers& headers)
{
    for (const auto& [name, value] : headers.headers()) {
        checkField("header name", name);
        checkField("header value", value);
    }
    head.append(headers.toString()).append("\r\n");
}

void writeMessage(Vorn::IO::IStream& out, std::string& head, Vorn::IO::IStream& body)
{
    if ((body.capabilities() & Vorn::IO::StreamCapability::Position) != 0) {
        const int64_t left = body.getLength() - body.getPosition();
        if (left > 0 && left <= kCoalesceLimit) {
            const size_t start = head.size();
            head.resize(start + static_cast<size_t>(left));
            uint64_t got = 0;
            while (got < static_cast<uint64_t>(left)) {
                const uint64_t count = body.read(head.data() + start + got, static_cast<uint64_t>(left) - got);
                if (count == 0) {
                    break;
                }
                got += count;
            }
            head.resize(start + got);
        }
    }
    out.write(head.data(), head.size());
    body.copy(out);
}

std::string responseHead(const Response& response)
{
    checkField("reasonPhrase", response.reasonPhrase());
    std::string head =
        format("HTTP/%d.%d %d ", response.version().major(), response.version().minor(), response.statusCode());
    head.append(response.reasonPhrase()).append("\r\n");
    appendHeaders(head, response.headers());
    return head;
}

} // namespace

void Writer::writeRequest(Vorn::IO::IStream& out, const Request& request)
{
    std::string head;
    appendRequestLine(head, request);
    appendHeaders(head, request.headers());
    writeMessage(out, head, *request.body());
}

void Writer::writeRequestLine(Vorn::IO::IStream& out, const Request& request)
{
    std::string head;
    appendRequestLine(head, request);
    out.write(head.data(), head.size());
}

void Writer::writeRequestHeaders(Vorn::IO::IStream& out, const Headers& headers)
{
    std::string head;
    appendHeaders(head, headers);
    out.write(head.data(), head.size());
}

void Writer::writeRequestBody(Vorn::IO::IStream& out, Vorn::IO::IStream& body)
{
    body.copy(out);
}

void Writer::writeResponse(Vorn::IO::IStream& out, const Response& response)
{
    std::string head = responseHead(response);
    writeMessage(out, head, *response.body());
}

void Writer::writeResponseHead(Vorn::IO::IStream& out, const Response& response)
{
    const std::string head = responseHead(response);
    out.write(head.data(), head.size());
}

} // namespace Vorn::Net::Http
