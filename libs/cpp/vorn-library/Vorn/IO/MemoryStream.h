#pragma once

#include <Vorn/IO/AbstractStream.h>

namespace Vorn::IO {

/// A byte buffer in the process: either owned and writable (grown exactly to its length with
/// the C heap), or a read-only view of a caller's buffer that must outlive the stream.
/// A write into the middle overwrites; a seek outside [0, length] throws; an END seek counts
/// backwards from the end (position = length - offset).
class VORN_API MemoryStream : public AbstractStream {
public:
    /// Not open: nothing can be read or written until create or open.
    MemoryStream() = default;
    /// Open and read-only over the caller's NUL-terminated text (without the terminator).
    explicit MemoryStream(const char* text);
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    ~MemoryStream() override;

    /// Drops the contents and opens the stream empty and writable.
    void create();
    /// Drops the contents and opens the stream read-only over the caller's bytes.
    void open(const void* data, uint64_t size);
    void close();
    const unsigned char* data() const { return m_buffer; }

    int capabilities() const override;
    int64_t getLength() override;
    int64_t getPosition() override;
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    uint64_t write(const void* data, uint64_t size) override;
    void seek(int64_t offset, SeekMode mode) override;
    void setEof() override;

private:
    void resize(uint64_t size);

    bool m_readOnly = false;
    bool m_opened = false;
    uint64_t m_position = 0;
    unsigned char* m_buffer = nullptr;
    uint64_t m_length = 0;
};

} // namespace Vorn::IO
