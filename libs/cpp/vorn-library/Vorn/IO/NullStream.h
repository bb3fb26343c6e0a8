#pragma once

#include <Vorn/IO/AbstractStream.h>

namespace Vorn::IO {

/// A stream that holds nothing: writes are dropped (and counted as written), reads give 0.
/// Serves as an empty body and as the target that drains another stream.
class VORN_API NullStream : public AbstractStream {
public:
    ~NullStream() override;

    int capabilities() const override { return 0xFFFF; }
    int64_t getLength() override { return 0; }
    int64_t getPosition() override { return 0; }
    uint64_t read(void*, uint64_t) override { return 0; }
    uint64_t peek(void*, uint64_t) override { return 0; }
    uint64_t write(const void*, uint64_t size) override { return size; }
    void flush() override {}
    void seek(int64_t, SeekMode) override {}
    void setEof() override {}
};

} // namespace Vorn::IO
