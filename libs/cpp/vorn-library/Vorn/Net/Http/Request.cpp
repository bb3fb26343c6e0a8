/*
 * Holds an HTTP request and moves it to and from the wire and JSON. The target text is the source
 * of truth: url() parses the Url from it on first use, and every text setter resets that parse,
 * while the Url setters store both forms. Reading and writing go through the HTTP Reader and
 * Writer.
 */
#include <Vorn/IO/IStream.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Writer.h>
#include <Vorn/Variant.h>

namespace Vorn::Net::Http {

Request::Request()
{
    // The defaults live only in clear(), so a new request and a cleared one start the same.
    clear();
}

void Request::clear()
{
    Message::clear();
    m_method = "GET";
    m_requestUri.clear();
    m_url = Vorn::Url();
}

Request& Request::setMethod(const std::string& method)
{
    m_method = method;
    return *this;
}

Request& Request::setRequestUri(const std::string& requestUri)
{
    m_requestUri = requestUri;
    // Dropping the parsed form makes url() parse the new text instead of returning the old target.
    m_url = Vorn::Url();
    return *this;
}

Request& Request::setRequestUri(std::string&& requestUri)
{
    m_requestUri = std::move(requestUri);
    m_url = Vorn::Url();
    return *this;
}

Request& Request::setRequestUri(const Vorn::Url& url)
{
    m_requestUri = url.toString();
    m_url = url;
    return *this;
}

Request& Request::setRequestUri(Vorn::Url&& url)
{
    m_requestUri = url.toString();
    m_url = std::move(url);
    return *this;
}

const Vorn::Url& Request::url() const
{
    if (m_url.empty()) {
        m_url.setUrl(m_requestUri);
    }
    return m_url;
}

bool Request::continueExpected() const
{
    static const std::string kNone;
    // Exact, case-sensitive match: "100-Continue" gives false.
    return m_headers.get("Expect", kNone) == "100-continue";
}

std::string Request::toJson() const
{
    Vorn::Json::Object json;
    json.add("method", m_method);
    json.add("requestUri", m_requestUri);
    json.add("version", versionText());
    json.addJson("headers", m_headers.toJson());
    return json.toJson();
}

void Request::fromDto(const Vorn::Variant& dto)
{
    if (dto.contains("method")) {
        m_method = static_cast<std::string>(dto["method"]);
    }
    if (dto.contains("requestUri")) {
        // Goes through setRequestUri so any cached Url is dropped. Missing keys leave their fields
        // as they were, but "headers" is read in every case.
        setRequestUri(static_cast<std::string>(dto["requestUri"]));
    }
    if (dto.contains("version")) {
        m_version.set(static_cast<std::string>(dto["version"]), '.', '-');
    }
    m_headers.fromDto(dto["headers"]);
}

void Request::toStream(Vorn::IO::IStream& out) const
{
    Writer::writeRequest(out, *this);
}

void Request::fromStream(std::shared_ptr<Vorn::IO::IStream> in)
{
    // A default Reader, with default limits and no ignored headers; what arrives is added to the
    // headers this request already holds.
    Reader().readRequest(std::move(in), *this);
}

void Request::requestLineToStream(Vorn::IO::IStream& out) const
{
    Writer::writeRequestLine(out, *this);
}

void Request::headersToStream(Vorn::IO::IStream& out) const
{
    Writer::writeRequestHeaders(out, m_headers);
}

void Request::bodyToStream(Vorn::IO::IStream& out) const
{
    m_body->copy(out);
}

} // namespace Vorn::Net::Http
