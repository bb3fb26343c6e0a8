#pragma once

#include <Vorn/IO/AbstractStream.h>

namespace Vorn::IO {

/// A stream over a text it owns. A write inserts at the position (nothing is overwritten),
/// a seek is clamped into [0, length] and never throws, and an END seek counts backwards.
/// Which constructor is chosen decides whether it is writable: a mutable lvalue gives a
/// writable copy, a const text (or a temporary) a read-only one.
class VORN_API StringStream : public AbstractStream {
public:
    StringStream() = default;
    /// A writable copy of the text.
    explicit StringStream(std::string& text);
    /// A read-only copy of the text.
    explicit StringStream(const std::string& text);
    /// A copy of the text, read-only or writable as asked: the form that does not depend on
    /// how the argument was declared.
    StringStream(std::string text, bool readOnly);
    StringStream(const StringStream&) = default;
    StringStream(StringStream&& other) noexcept;
    StringStream& operator=(const StringStream&) = default;
    StringStream& operator=(StringStream&& other) noexcept;
    ~StringStream() override;

    /// The whole text, whatever the position.
    operator std::string() const { return m_text; }

    int capabilities() const override;
    int64_t getLength() override;
    int64_t getPosition() override;
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    uint64_t write(const void* data, uint64_t size) override;
    void seek(int64_t offset, SeekMode mode) override;
    void setEof() override;
    /// The bytes from the position to the end; the position does not move.
    std::string toString() override;
    /// One write of the rest to `target`; the position then stands at the end.
    void copy(IStream& target) override;

private:
    uint64_t m_position = 0;
    std::string m_text;
    bool m_readOnly = false;
};

} // namespace Vorn::IO
