#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::IO {
class IStream;
}

namespace Vorn::Net::Http {

class Headers;
class Request;
class Response;

/// Bounds on what a peer may send before the body, so a hostile peer cannot exhaust memory.
struct ReaderLimits {
    size_t maxStartLine = 8192;  ///< request or status line, CR LF excluded
    size_t maxHeaderLine = 8192; ///< one header's name and value
    size_t maxHeaderCount = 100;
    size_t maxHeaderBytes = 65536; ///< the whole header block
    /// Header values may carry bytes from 0x80 up (a form part's UTF-8 file name, as browsers and
    /// curl send it); off, they are refused like control bytes.
    bool nonAsciiValues = false;
    /// Headers that may appear once (names in any case): a second one is refused with 400, since
    /// which of the two a filter in front of the reader looked at is unknown.
    std::vector<std::string> onceOnly;
};

/// Reads HTTP/1.x messages from a stream: start line and headers strictly by the grammar, the
/// body left on the stream behind a body stream that yields exactly its bytes. Keeps no state
/// between calls. Failures are HttpException whose message starts with the status a server
/// answers ("400 Bad Request | ...", "406 Not Acceptable | ...", "411 Length Required", "414 ...",
/// "431 ..."), except a bad version text (GenericException "Invalid version syntax ...").
class VORN_API Reader {
public:
    Reader();
    explicit Reader(const std::set<std::string>& ignoredHeaders, const ReaderLimits& limits = ReaderLimits());
    Reader(const Reader&);
    Reader(Reader&&) noexcept;
    Reader& operator=(const Reader&);
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    /// Request line and headers into `request`, added to what it holds; Content-Length and
    /// Transfer-Encoding only as they arrived. A body stream is set for POST, PUT and PATCH, and
    /// for any other method whose headers frame a body, so that body never passes for the next
    /// request. A POST, PUT or PATCH without framing has an empty body when the request held a
    /// Content-Length (as a new or cleared one does), else it is refused with 411.
    void readRequest(std::shared_ptr<Vorn::IO::IStream> in, Request& request);
    /// Status line and headers, framing headers only as they arrived; the body stream always. Without
    /// framing the body runs to the end of the stream, unless the response held a Content-Length
    /// (as a new or cleared one does): then it is empty.
    void readResponse(std::shared_ptr<Vorn::IO::IStream> in, Response& response);
    /// Header lines up to and including the empty line, added with Headers::set.
    void readHeaders(Vorn::IO::IStream& in, Headers& headers);

    const ReaderLimits& limits() const { return m_limits; }

private:
    struct Framing;
    Framing readHeaderBlock(Vorn::IO::IStream& in, Headers& headers, int64_t& position);
    std::shared_ptr<Vorn::IO::IStream> createBodyStream(std::shared_ptr<Vorn::IO::IStream> in, const Headers& headers,
                                                        bool isResponse);

    std::set<std::string> m_ignoredHeaders;
    ReaderLimits m_limits;
};

} // namespace Vorn::Net::Http
