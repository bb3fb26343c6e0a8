#include <Vorn/Format.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/HttpClient/MalformedResponseException.h>
#include <Vorn/Net/HttpClient/ResponseBodyStream.h>

namespace Vorn::Net::HttpClient {

ResponseBodyStream::ResponseBodyStream(std::shared_ptr<Vorn::IO::IStream> inner, int64_t limit, std::string request)
    : m_inner(std::move(inner)), m_limit(limit), m_request(std::move(request))
{
}

ResponseBodyStream::~ResponseBodyStream() = default;

int ResponseBodyStream::capabilities() const
{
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
    if (m_limit > 0 && count > static_cast<uint64_t>(m_limit - m_position)) {
        refuse(m_limit, m_request);
    }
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

} // namespace Vorn::Net::HttpClient
