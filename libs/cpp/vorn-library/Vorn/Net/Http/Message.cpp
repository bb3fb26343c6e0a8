/*
 * Implements what requests and responses share: a version, headers and a body stream, with
 * Content-Length kept in step when the body is set or cleared. A NullStream marks that there is no
 * body, and hasBody tests for it by type. This lets clearBody keep an existing NullStream instead
 * of allocating another.
 */
#include <Vorn/IO/NullStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/Http/Message.h>
#include <Vorn/Net/Mime/MimeTypes.h>
#include <Vorn/Variant.h>

namespace Vorn::Net::Http {

Message::Message()
{
    // Starts from the state clear gives: HTTP/1.1, no header but Content-Length 0, and an empty
    // body.
    clear();
}

Message& Message::setVersion(const Vorn::Version& version)
{
    m_version = version;
    return *this;
}

Message& Message::setHeaders(const Headers& headers)
{
    for (const auto& [name, value] : headers.headers()) {
        m_headers.set(name, value);
    }
    return *this;
}

Message& Message::setBody(std::shared_ptr<Vorn::IO::IStream> body)
{
    // A stream without the Position capability leaves any earlier Content-Length as it was.
    if (body->capabilities() & Vorn::IO::StreamCapability::Position) {
        m_headers.setContentLength(body->getLength());
    }
    m_body = std::move(body);
    return *this;
}

Message& Message::setBodyJson(const std::string& json)
{
    m_body = std::make_shared<Vorn::IO::StringStream>(json, true);
    m_headers.setContentLength(static_cast<int64_t>(json.size()));
    m_headers.setContentType(Vorn::Net::Mime::MimeTypes::JSON);
    return *this;
}

Message& Message::clearBody()
{
    // An empty body holds no state: the one there is kept, so that a message cleared for every
    // request of a connection does not make a new one each time.
    if (!m_body || hasBody()) {
        m_body = std::make_shared<Vorn::IO::NullStream>();
    }
    m_headers.setContentLength(0);
    m_headers.erase(Headers::CONTENT_TYPE);
    return *this;
}

bool Message::hasBody() const
{
    return dynamic_cast<const Vorn::IO::NullStream*>(m_body.get()) == nullptr;
}

Vorn::Variant Message::bodyJson() const
{
    if (!hasBody()) {
        throw HttpException("Request has no body");
    }
    return Vorn::Json::parse(m_body->toString());
}

bool Message::keepAlive() const
{
    static const std::string kClose = "close";
    static const std::string kKeepAlive = "keep-alive";
    // Only the minor number picks the default, so a version such as 1.0 closes unless the header
    // says keep-alive.
    return m_headers.get("Connection", m_version.minor() == 0 ? kClose : kKeepAlive) == kKeepAlive;
}

Message& Message::clear()
{
    m_version = Vorn::Version(1, 1, 0, 0);
    m_headers.clear();
    return clearBody();
}

} // namespace Vorn::Net::Http
