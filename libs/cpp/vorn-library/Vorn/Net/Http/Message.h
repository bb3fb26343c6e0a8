#pragma once

#include <memory>
#include <Vorn/Net/Http/Headers.h>
#include <Vorn/Version.h>

namespace Vorn::IO {
class IStream;
}

namespace Vorn::Net::Http {

/// What requests and responses share: a version, the headers and a body stream (a NullStream
/// when there is no body). A plain value; copies share the body stream.
class VORN_API Message {
public:
    virtual void toStream(Vorn::IO::IStream& out) const = 0;
    virtual void fromStream(std::shared_ptr<Vorn::IO::IStream> in) = 0;

    const Vorn::Version& version() const { return m_version; }
    Message& setVersion(const Vorn::Version& version);
    Headers& headers() { return m_headers; }
    const Headers& headers() const { return m_headers; }
    /// Sets every header of the argument; others stay.
    Message& setHeaders(const Headers& headers);

    std::shared_ptr<Vorn::IO::IStream> body() const { return m_body; }
    /// "Content-Length" follows the stream's length when the stream can tell it.
    Message& setBody(std::shared_ptr<Vorn::IO::IStream> body);
    Message& setBodyJson(const std::string& json);
    Message& clearBody();
    bool hasBody() const;
    /// Throws HttpException "Request has no body" without a body.
    Vorn::Variant bodyJson() const;
    /// "Connection" is exactly "keep-alive"; without the header HTTP/1.0 closes and later versions keep alive.
    bool keepAlive() const;

protected:
    Message();
    Message(const Message&) = default;
    Message(Message&&) = default;
    Message& operator=(const Message&) = default;
    Message& operator=(Message&&) = default;
    ~Message() = default;

    /// HTTP/1.1, the single header "Content-Length: 0", no body.
    Message& clear();
    /// Major, minor and revision joined by '.', then '-' and the tag when there is one.
    std::string versionText() const { return m_version.toString(false, true, '.', '-'); }

    Vorn::Version m_version;
    Headers m_headers;
    std::shared_ptr<Vorn::IO::IStream> m_body;
};

} // namespace Vorn::Net::Http
