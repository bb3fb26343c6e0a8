#pragma once

#include <memory>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::IO {

/// A read-ahead buffer over a stream it does not own (which must outlive it). At most one
/// read of the inner stream per call; a request of at least one buffer bypasses the buffer.
/// getPosition and getLength are the inner stream's, so the position runs ahead of what was
/// consumed by the bytes still waiting in the buffer.
class VORN_API BufferedInputStream : public AbstractStream {
public:
    BufferedInputStream(IStream& inner, uint64_t capacity);
    BufferedInputStream(const BufferedInputStream&) = delete;
    BufferedInputStream& operator=(const BufferedInputStream&) = delete;
    ~BufferedInputStream() override;

    int capabilities() const override;
    int64_t getLength() override;
    int64_t getPosition() override;
    uint64_t read(void* buffer, uint64_t size) override;
    /// At most one buffer's worth; the bytes stay unread.
    uint64_t peek(void* buffer, uint64_t size) override;
    /// Consumes `count` peeked bytes without copying them.
    void advancePos(uint64_t count);
    uint64_t bufferMaxSize() const { return m_capacity; }

private:
    IStream& m_inner;
    std::unique_ptr<unsigned char[]> m_buffer;
    uint64_t m_capacity;
    uint64_t m_filled = 0;
    uint64_t m_offset = 0;
};

} // namespace Vorn::IO
