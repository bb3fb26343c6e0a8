#pragma once

#include <Vorn/Export.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace Vorn::Async::ProcessPool {

/// Reads one framed reply from the bytes a worker sends as they arrive: a header line
/// "<token> <length>\n", where the token is the one its request carried, then exactly <length>
/// bytes. Nothing in the payload is scanned, so no byte of it can end or forge a reply; a reply to
/// another request, a header that is not one or a payload over the limit makes the frame malformed.
/// Not thread-safe; one frame per request.
class VORN_API ReplyFrame {
public:
    enum class Status { Incomplete, Complete, Malformed };
    /// The error of a frame whose header announces more than the limit.
    static constexpr std::string_view tooLong = "too long";

    ReplyFrame(std::string token, std::size_t maxLength);

    /// Takes the next bytes. Bytes after a complete frame are counted as surplus, not kept.
    Status feed(std::string_view bytes);
    Status status() const { return m_status; }
    const std::string& payload() const { return m_payload; }
    /// Bytes that came after the frame: the worker wrote outside its request.
    std::size_t surplus() const { return m_surplus; }
    /// Why the frame is malformed.
    const std::string& error() const { return m_error; }

    /// The header a worker writes before a payload of `length` bytes.
    static std::string header(std::string_view token, std::size_t length);

private:
    Status fail(std::string reason);
    Status readHeader();

    std::string m_token;
    std::size_t m_maxLength;
    std::string m_header;
    std::string m_payload;
    std::size_t m_length = 0;
    std::size_t m_surplus = 0;
    bool m_inPayload = false;
    Status m_status = Status::Incomplete;
    std::string m_error;
};

} // namespace Vorn::Async::ProcessPool
