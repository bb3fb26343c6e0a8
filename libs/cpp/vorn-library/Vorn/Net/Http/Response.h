#pragma once

#include <Vorn/Net/Http/Message.h>

namespace Vorn::Net::Http {

/// An HTTP response: version, status code, reason phrase, headers, body.
class VORN_API Response : public Message {
public:
    Response();
    Response(const Response&) = default;
    Response(Response&&) = default;
    Response& operator=(const Response&) = default;
    Response& operator=(Response&&) = default;
    ~Response() = default;

    /// Status 200 "OK", HTTP/1.1, only "Content-Length: 0", no body.
    Response& clear();

    int statusCode() const { return m_statusCode; }
    /// With `setReasonPhrase` the phrase becomes the standard one for the code (empty when unknown).
    Response& setStatusCode(int code, bool setReasonPhrase);
    const std::string& reasonPhrase() const { return m_reasonPhrase; }
    Response& setReasonPhrase(const std::string& phrase);

    /// The standard phrase of a status code, empty when the table has none.
    static const std::string& standardReasonPhrase(int code);
    /// True for the responses that never carry a body, whatever their headers say: those to a HEAD
    /// request and those with status 1xx, 204 or 304. Their Content-Length describes the body the
    /// request would otherwise have had.
    static bool isBodyless(const std::string& requestMethod, int statusCode);

    /// {"protocol","statusCode","reasonPhrase","headers"}.
    std::string toJson() const;
    void fromDto(const Vorn::Variant& dto);

    void toStream(Vorn::IO::IStream& out) const override;
    void fromStream(std::shared_ptr<Vorn::IO::IStream> in) override;

private:
    int m_statusCode = 200;
    std::string m_reasonPhrase;
};

} // namespace Vorn::Net::Http
