/*
 * Serialises HTTP requests and responses. Each helper builds the start line and the header block
 * in one string, and rejects a CR or LF in any field before anything is output. writeMessage then
 * sends that string, followed by the body. A small body of known length is appended to the head so
 * the message leaves in one write; a longer or unsized body is copied after it.
 */
#include <charconv>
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
    // Either character alone is enough to throw, not only the CRLF pair.
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw ArgumentException(format("HTTP message field contains a line break | field=%s", what));
    }
}

// Numbers appended in place: every message goes through here, and printf-style formatting
// costs more than the rest of its head.
void appendNumber(std::string& head, int value)
{
    // Sixteen bytes hold any 32-bit int, whose longest form "-2147483648" has eleven characters,
    // so to_chars cannot run out of room.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    head.append(digits, end);
}

void appendVersion(std::string& head, const Vorn::Version& version)
{
    head.append("HTTP/");
    appendNumber(head, version.major());
    head.push_back('.');
    appendNumber(head, version.minor());
}

void appendRequestLine(std::string& head, const Request& request)
{
    checkField("method", request.method());
    checkField("requestUri", request.requestUri());
    // Yields, for example, "GET /index.html HTTP/1.1\r\n". The checks above run first, so nothing
    // is appended when a field is bad.
    head.append(request.method()).append(" ").append(request.requestUri()).append(" ");
    appendVersion(head, request.version());
    head.append("\r\n");
}

void appendHeaders(std::string& head, const Headers& headers)
{
    for (const auto& [name, value] : headers.headers()) {
        checkField("header name", name);
        checkField("header value", value);
        head.append(name).append(": ").append(value).append("\r\n");
    }
    // The empty line ends the header block, even when there are no headers.
    head.append("\r\n");
}

void writeMessage(Vorn::IO::IStream& out, std::string& head, Vorn::IO::IStream& body)
{
    // Only a stream reporting Position can tell its remaining length; any other stream always goes
    // through copy.
    if ((body.capabilities() & Vorn::IO::StreamCapability::Position) != 0) {
        const int64_t left = body.getLength() - body.getPosition();
        // Example: a body with 100 bytes left joins the head in one write. With 20000 bytes left,
        // or 0, the head is left alone and copy sends the body.
        if (left > 0 && left <= kCoalesceLimit) {
            const size_t start = head.size();
            head.resize(start + static_cast<size_t>(left));
            uint64_t got = 0;
            while (got < static_cast<uint64_t>(left)) {
                const uint64_t count = body.read(head.data() + start + got, static_cast<uint64_t>(left) - got);
                // A body that runs short stops the loop, and the head shrinks to the bytes that
                // arrived; whatever the loop did not read is still sent by copy below.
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
    std::string head;
    // Leaves room for a typical status line and header block without the string regrowing.
    head.reserve(256);
    appendVersion(head, response.version());
    head.push_back(' ');
    appendNumber(head, response.statusCode());
    head.append(" ").append(response.reasonPhrase()).append("\r\n");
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
    // Copies from the body's current position onward.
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
