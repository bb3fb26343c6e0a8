/*
 * Wraps the body stream that the client hands out. read and peek pass through, and any
 * HttpException they raise becomes a MalformedResponseException naming the request. toString()
 * gathers the body in 64 KiB pieces under the byte limit and brackets the gathering with the
 * callback, so the client can bound its time. The position grows with read() and with toString(),
 * so bytes a caller read before gathering count against the limit.
 */
#include <Vorn/Format.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/HttpClient/MalformedResponseException.h>
#include <Vorn/Net/HttpClient/ResponseBodyStream.h>

namespace Vorn::Net::HttpClient {

namespace {

constexpr uint64_t kGatherPiece = 65536;

} // namespace

ResponseBodyStream::ResponseBodyStream(std::shared_ptr<Vorn::IO::IStream> inner, int64_t limit, int64_t announced,
                                       std::string request, std::function<void(bool)> gathering)
    : m_inner(std::move(inner)), m_limit(limit), m_announced(announced), m_request(std::move(request)),
      m_gathering(std::move(gathering))
{
}

ResponseBodyStream::~ResponseBodyStream() = default;

int ResponseBodyStream::capabilities() const
{
    // Only read and peek survive the mask, and only when the inner stream has them.
    return m_inner->capabilities() & (Vorn::IO::StreamCapability::Read | Vorn::IO::StreamCapability::Peek);
}

void ResponseBodyStream::refuse(int64_t limit, const std::string& request)
{
    throw Exception(Vorn::format("Response body exceeds the client's limit | limit=%lld | request=%s",
                                 static_cast<long long>(limit), request.c_str()));
}

template <class Transfer> uint64_t ResponseBodyStream::checked(Transfer&& transfer, bool consumes)
{
    uint64_t count = 0;
    try {
        count = transfer();
    } catch (const Vorn::Net::Http::HttpException& e) {
        throw MalformedResponseException(e.what(), m_request);
    }
    // A peek leaves the position alone, so bytes peeked and then read are counted once.
    if (consumes) {
        m_position += static_cast<int64_t>(count);
    }
    return count;
}

uint64_t ResponseBodyStream::read(void* buffer, uint64_t size)
{
    return checked([&] { return m_inner->read(buffer, size); }, true);
}

uint64_t ResponseBodyStream::peek(void* buffer, uint64_t size)
{
    return checked([&] { return m_inner->peek(buffer, size); }, false);
}

std::string ResponseBodyStream::toString()
{
    // The whole body in memory: what the server announces or sends beyond the limit is refused
    // before it is taken in.
    if (m_limit > 0 && m_announced > m_limit) {
        // Example: with a limit of 1000, a Content-Length of 5000 throws before any byte is read.
        // An announced value of -1 (no Content-Length) never trips this check.
        refuse(m_limit, m_request);
    }
    // Calls the callback with true now and with false on every exit, including the limit's throw
    // and read errors.
    struct Gathering {
        const std::function<void(bool)>& notify;
        explicit Gathering(const std::function<void(bool)>& callback) : notify(callback)
        {
            if (notify) {
                notify(true);
            }
        }
        ~Gathering()
        {
            if (notify) {
                notify(false);
            }
        }
        Gathering(const Gathering&) = delete;
        Gathering& operator=(const Gathering&) = delete;
    };
    const Gathering gathering(m_gathering);
    std::string result;
    std::string piece(kGatherPiece, '\0');
    for (;;) {
        // consumes is false here because the position is advanced below, only after the limit
        // check passes.
        const uint64_t count = checked([&] { return m_inner->read(piece.data(), piece.size()); }, false);
        if (count == 0) {
            return result;
        }
        // m_position > m_limit is tested first, because a negative remainder would cast to a huge
        // unsigned value. Example: with a limit of 100 and a position of 90, a count of 20 exceeds
        // the 10 bytes left, so the call throws before the piece is appended.
        if (m_limit > 0 && (m_position > m_limit || count > static_cast<uint64_t>(m_limit - m_position))) {
            refuse(m_limit, m_request);
        }
        m_position += static_cast<int64_t>(count);
        result.append(piece.data(), count);
    }
}

} // namespace Vorn::Net::HttpClient
