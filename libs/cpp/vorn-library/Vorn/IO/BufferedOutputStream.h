#pragma once

#include <memory>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::IO {

/// A write-behind buffer over a stream it does not own (which must outlive it). Large writes
/// pass straight through in multiples of the capacity; only the tail is buffered. Every byte
/// handed to it reaches the inner stream: short inner writes are repeated for the rest, an
/// inner write that takes nothing throws, and the destructor flushes what is left.
class VORN_API BufferedOutputStream : public AbstractStream {
public:
    /// A capacity of 0 throws ArgumentException.
    BufferedOutputStream(IStream& inner, uint64_t capacity);
    BufferedOutputStream(const BufferedOutputStream&) = delete;
    BufferedOutputStream& operator=(const BufferedOutputStream&) = delete;
    /// Flushes the buffered bytes; a failure there cannot be reported and is dropped.
    ~BufferedOutputStream() override;

    int capabilities() const override;
    /// The inner stream's length; bytes still buffered are not counted.
    int64_t getLength() override;
    /// Bytes written through this wrapper: those passed on plus those buffered.
    int64_t getPosition() override;
    uint64_t write(const void* data, uint64_t size) override;
    void flush() override;

private:
    void writeAll(const unsigned char* data, uint64_t size);
    void drainBuffer();

    IStream& m_inner;
    std::unique_ptr<unsigned char[]> m_buffer;
    uint64_t m_capacity;
    uint64_t m_used = 0;
    uint64_t m_written = 0;
};

} // namespace Vorn::IO
