#pragma once

#include <memory>
#include <optional>
#include <string>
#include <Vorn/Net/Http/Multipart/Part.h>

namespace Vorn::IO {
class BufferedInputStream;
}

namespace Vorn::Net::Http {
class Message;
}

namespace Vorn::Net::Http::Multipart {

/// Takes the parts of a multipart message one at a time, each with its headers and a body stream
/// that ends where the next boundary begins. Shares the message's body stream, so it and the part
/// bodies stay valid without the message. Reads through one fixed buffer: a part of any length
/// streams through. Copies share the input. One thread at a time.
class VORN_API Reader {
public:
    static constexpr uint64_t m_bufferSize = 262144;
    /// RFC 2046: a boundary has 1 to 70 characters.
    static constexpr size_t maxBoundaryLength = 70;

    /// ArgumentException "Invalid multipart request. Request doesn't contain any boundary. |
    /// contentType=%s" when the Content-Type names no usable boundary.
    explicit Reader(const Vorn::Net::Http::Message& message);
    Reader(const Reader&) = default;
    Reader(Reader&&) = default;
    Reader& operator=(const Reader&) = default;
    Reader& operator=(Reader&&) = default;
    ~Reader();

    /// The next part, or nothing once the closing boundary was read. Whatever of the previous
    /// part's body was not read is skipped.
    std::optional<Part> getNextPart();

    /// The boundary parameter of a Content-Type value (quoted or not, trailing blanks dropped),
    /// or nothing.
    static std::optional<std::string> parseBoundary(const std::string& contentType);

private:
    void expect(const std::string& text);

    std::string m_boundary; // "--" and the boundary value
    std::shared_ptr<Vorn::IO::BufferedInputStream> m_input;
    std::optional<Part> m_currentPart;
    bool m_finished = false;
};

} // namespace Vorn::Net::Http::Multipart
