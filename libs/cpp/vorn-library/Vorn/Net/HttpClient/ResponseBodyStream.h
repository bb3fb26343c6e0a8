#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Net::HttpClient {

/// A response body as the client hands it out: past `limit` bytes (0: none) reading throws
/// Exception "Response body exceeds the client's limit | limit=%lld | request=%s", and a body whose
/// framing breaks (a bad chunk, an early end) throws MalformedResponseException; socket errors
/// (time-outs included) pass unchanged. One thread at a time.
class VORN_API ResponseBodyStream : public Vorn::IO::AbstractStream {
public:
    /// `request`: "<method> <request-URI>", for the messages.
    ResponseBodyStream(std::shared_ptr<Vorn::IO::IStream> inner, int64_t limit, std::string request);
    ~ResponseBodyStream() override;

    int capabilities() const override;
    int64_t getPosition() override { return m_position; }
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    void flush() override {}

    /// Throws the limit's Exception.
    [[noreturn]] static void refuse(int64_t limit, const std::string& request);

private:
    template <class Transfer> uint64_t checked(Transfer&& transfer, bool consumes);

    std::shared_ptr<Vorn::IO::IStream> m_inner;
    int64_t m_limit;
    std::string m_request;
    int64_t m_position = 0;
};

} // namespace Vorn::Net::HttpClient
