#pragma once

#include <Vorn/Net/Http/Message.h>
#include <Vorn/Url.h>

namespace Vorn::Net::Http {

/// An HTTP request: method, request target exactly as on the wire, version, headers, body.
class VORN_API Request : public Message {
public:
    Request();
    Request(const Request&) = default;
    Request(Request&&) = default;
    Request& operator=(const Request&) = default;
    Request& operator=(Request&&) = default;
    ~Request() = default;

    /// Method "GET", empty target, HTTP/1.1, only "Content-Length: 0", no body.
    void clear();

    const std::string& method() const { return m_method; }
    Request& setMethod(const std::string& method);
    const std::string& requestUri() const { return m_requestUri; }
    Request& setRequestUri(const std::string& requestUri);
    Request& setRequestUri(std::string&& requestUri);
    Request& setRequestUri(const char* requestUri) { return setRequestUri(std::string(requestUri)); }
    /// The text becomes the URL's text and the parsed form is kept as it is.
    Request& setRequestUri(const Vorn::Url& url);
    Request& setRequestUri(Vorn::Url&& url);
    /// The request target parsed on first use (the URL parser's error propagates).
    const Vorn::Url& url() const;

    /// "Expect" is exactly "100-continue".
    bool continueExpected() const;

    /// {"method","requestUri","version","headers"}.
    std::string toJson() const;
    /// The inverse of toJson; "headers" is required and merged into the present headers.
    void fromDto(const Vorn::Variant& dto);

    void toStream(Vorn::IO::IStream& out) const override;
    void fromStream(std::shared_ptr<Vorn::IO::IStream> in) override;
    void requestLineToStream(Vorn::IO::IStream& out) const;
    void headersToStream(Vorn::IO::IStream& out) const;
    void bodyToStream(Vorn::IO::IStream& out) const;

private:
    std::string m_method;
    std::string m_requestUri;
    mutable Vorn::Url m_url; // parsed request target, empty until url() is read
};

} // namespace Vorn::Net::Http
