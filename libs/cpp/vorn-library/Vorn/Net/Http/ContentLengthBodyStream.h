#pragma once

#include <memory>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Net::Http {

/// The body of a message framed by "Content-Length": exactly `length` bytes of the inner stream.
/// An inner stream that ends early is a truncated body and throws HttpException
/// "400 Bad Request | Unexpected end of data | ...", never a short, complete-looking body.
class VORN_API ContentLengthBodyStream : public Vorn::IO::AbstractStream {
public:
    /// A negative length throws ArgumentException.
    ContentLengthBodyStream(std::shared_ptr<Vorn::IO::IStream> inner, int64_t length);
    ~ContentLengthBodyStream() override;

    int capabilities() const override;
    int64_t getLength() override { return m_length; }
    int64_t getPosition() override { return m_position; }
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    uint64_t write(const void*, uint64_t) override { return 0; }
    void flush() override {}

private:
    uint64_t wanted(uint64_t size) const;
    void throwTruncated() const;

    int64_t m_length;
    int64_t m_position = 0;
    std::shared_ptr<Vorn::IO::IStream> m_inner;
};

} // namespace Vorn::Net::Http
