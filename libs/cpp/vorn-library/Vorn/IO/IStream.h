#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::IO {

/// The origin of a seek. How an END offset counts is a property of each stream type: the
/// in-memory streams count it backwards from the end, the file stream adds it to the length.
enum class SeekMode : int32_t { BEGIN = 0, CURRENT = 1, END = 2 };

/// The bits of IStream::capabilities(): which operations work on a stream.
enum StreamCapability : int {
    Read = 0x01,
    Write = 0x02,
    Seek = 0x04,
    Peek = 0x08,
    Position = 0x10, ///< getPosition and getLength work
    SetEof = 0x20,
};

/// The byte-stream interface of the whole system. A stream is used by one thread at a time.
class VORN_API IStream {
public:
    virtual ~IStream() = default;

    virtual int capabilities() const = 0;
    virtual int64_t getLength() = 0;
    virtual int64_t getPosition() = 0;
    /// Up to `size` bytes; 0 means no data is left. A short count is not the end.
    virtual uint64_t read(void* buffer, uint64_t size) = 0;
    /// As read, but the position does not move.
    virtual uint64_t peek(void* buffer, uint64_t size) = 0;
    /// Moves the position back by `size` bytes.
    virtual void unread(void* buffer, uint64_t size) = 0;
    virtual uint64_t write(const void* data, uint64_t size) = 0;
    virtual void flush() = 0;
    virtual void seek(int64_t offset, SeekMode mode) = 0;
    /// Makes the current position the end of the stream.
    virtual void setEof() = 0;
    virtual bool eof() = 0;
    /// The remaining bytes as one string.
    virtual std::string toString() = 0;
    /// Writes the remaining bytes to `target`.
    virtual void copy(IStream& target) = 0;
    /// The next line without its line end (LF, or CR LF).
    virtual std::string readLine() = 0;
};

} // namespace Vorn::IO
