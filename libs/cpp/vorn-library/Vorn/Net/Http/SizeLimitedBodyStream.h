#pragma once

#include <cstdint>
#include <memory>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Net::Http {

/// A request body read through a size limit: a body that goes beyond it throws HttpException
/// "413 Request Entity Too Large | limit=%lld" instead of being taken in without end (a chunked
/// body declares no size up front).
class VORN_API SizeLimitedBodyStream : public Vorn::IO::AbstractStream {
public:
    SizeLimitedBodyStream(std::shared_ptr<Vorn::IO::IStream> inner, int64_t limit);
    ~SizeLimitedBodyStream() override;

    int capabilities() const override;
    int64_t getLength() override { return m_inner->getLength(); }
    int64_t getPosition() override { return m_position; }
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    uint64_t write(const void*, uint64_t) override { return 0; }
    void flush() override {}

private:
    void check(uint64_t count) const;

    std::shared_ptr<Vorn::IO::IStream> m_inner;
    int64_t m_limit;
    int64_t m_position = 0;
};

} // namespace Vorn::Net::Http
