/*
 * Renders whole requests and responses as their wire text by running Writer into a string-backed
 * stream.
 */
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/Http/Utils.h>
#include <Vorn/Net/Http/Writer.h>

namespace Vorn::Net::Http {

std::string Utils::dump(const Request& request)
{
    Vorn::IO::IStream& body = *request.body();
    const int64_t position = body.getPosition();
    // Writer copies the body from its current position, so the body is rewound first and put back
    // to its old position afterwards.
    body.seek(0, Vorn::IO::SeekMode::BEGIN);
    std::string text;
    Vorn::IO::StringStream out(text);
    Writer::writeRequest(out, request);
    body.seek(position, Vorn::IO::SeekMode::BEGIN);
    return out;
}

std::string Utils::dump(Response& response, const std::string& body)
{
    // This replaces the response's body for good, not just for the dump.
    response.setBody(std::make_shared<Vorn::IO::StringStream>(body, true));
    std::string text;
    Vorn::IO::StringStream out(text);
    Writer::writeResponse(out, response);
    return out;
}

} // namespace Vorn::Net::Http
