#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Net::HttpClient {

/// A response body as the client hands it out. A body the caller reads as a stream (read, peek,
/// copy, readLine) is bounded per receive only, by the socket's time-out, and by cancel(). A body
/// gathered whole into memory by toString() (bodyJson() too) is bounded as a whole: past `limit`
/// bytes (0: none; at once when Content-Length announces more) it throws Exception "Response body
/// exceeds the client's limit | limit=%lld | request=%s", and `gathering` is called with true before
/// and false after it reads (the client bounds the time there). A body whose framing breaks (a bad
/// chunk, an early end) throws MalformedResponseException; socket errors (time-outs included) pass
/// unchanged. One thread at a time.
class VORN_API ResponseBodyStream : public Vorn::IO::AbstractStream {
public:
    /// `announced`: the Content-Length that frames the body, -1 when none does. `request`:
    /// "<method> <request-URI>", for the messages.
    ResponseBodyStream(std::shared_ptr<Vorn::IO::IStream> inner, int64_t limit, int64_t announced, std::string request,
                       std::function<void(bool)> gathering = {});
    ~ResponseBodyStream() override;

    int capabilities() const override;
    int64_t getPosition() override { return m_position; }
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    void flush() override {}
    std::string toString() override;

    /// Throws the limit's Exception.
    [[noreturn]] static void refuse(int64_t limit, const std::string& request);

private:
    template <class Transfer> uint64_t checked(Transfer&& transfer, bool consumes);

    std::shared_ptr<Vorn::IO::IStream> m_inner;
    int64_t m_limit;
    int64_t m_announced;
    std::string m_request;
    std::function<void(bool)> m_gathering;
    int64_t m_position = 0;
};

} // namespace Vorn::Net::HttpClient
