#pragma once

#include <Vorn/IO/IStream.h>

namespace Vorn::IO {

/// The defaults every concrete stream builds on: unsupported operations throw
/// NotSupportedException, and the line reader, string conversion and copy work on any
/// stream through read (the line reader also needs Seek and Position).
class VORN_API AbstractStream : public IStream {
public:
    AbstractStream() = default;
    AbstractStream(const AbstractStream&) = default;
    AbstractStream(AbstractStream&&) = default;
    AbstractStream& operator=(const AbstractStream&) = default;
    AbstractStream& operator=(AbstractStream&&) = default;
    ~AbstractStream() override;

    int capabilities() const override;
    int64_t getLength() override;
    int64_t getPosition() override;
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    void unread(void* buffer, uint64_t size) override;
    uint64_t write(const void* data, uint64_t size) override;
    void flush() override;
    void seek(int64_t offset, SeekMode mode) override;
    void setEof() override;
    bool eof() override;
    std::string toString() override;
    void copy(IStream& target) override;
    std::string readLine() override;
};

} // namespace Vorn::IO
