/*
 * Supplies default stream behaviour. The primitives report no capabilities, make flush a no-op, or
 * throw NotSupportedException. The derived helpers (unread, eof, toString, copy and readLine) call
 * only the virtual primitives. A subclass that overrides read, seek, getPosition and getLength
 * therefore gets working versions of all of them.
 */
#include <Vorn/Exception.h>
#include <Vorn/IO/AbstractStream.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace Vorn::IO {

namespace {

// toString and copy move data through one heap block of this size, while readLine reads lines this
// many bytes at a time into a stack buffer.
constexpr uint64_t kBlockSize = 16384;
constexpr uint64_t kLineChunk = 128;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using HeapBlock = std::unique_ptr<char, FreeDeleter>;

HeapBlock allocateBlock(const char* failureMessage)
{
    // malloc yields null on failure instead of throwing, which lets each caller raise its own
    // message.
    HeapBlock block(static_cast<char*>(std::malloc(kBlockSize)));
    if (!block) {
        throw GenericException(failureMessage);
    }
    return block;
}

} // namespace

AbstractStream::~AbstractStream() = default;

int AbstractStream::capabilities() const
{
    return 0;
}
int64_t AbstractStream::getLength()
{
    throw NotSupportedException();
}
int64_t AbstractStream::getPosition()
{
    throw NotSupportedException();
}
uint64_t AbstractStream::read(void*, uint64_t)
{
    throw NotSupportedException();
}
uint64_t AbstractStream::peek(void*, uint64_t)
{
    throw NotSupportedException();
}
uint64_t AbstractStream::write(const void*, uint64_t)
{
    throw NotSupportedException();
}
void AbstractStream::flush() {}
void AbstractStream::seek(int64_t, SeekMode)
{
    throw NotSupportedException();
}
void AbstractStream::setEof()
{
    throw NotSupportedException();
}

void AbstractStream::unread(void*, uint64_t size)
{
    const int64_t position = getPosition();
    // Nothing is written back; the position only moves. From position 10, unreading 4 seeks to 6,
    // and unreading 11 throws.
    if (position < 0 || static_cast<uint64_t>(position) < size) {
        throw ArgumentException("Operation argument is invalid");
    }
    seek(-static_cast<int64_t>(size), SeekMode::CURRENT);
}

bool AbstractStream::eof()
{
    // Needs both getPosition and getLength, so it throws on streams lacking either.
    return getPosition() >= getLength();
}

std::string AbstractStream::toString()
{
    HeapBlock block = allocateBlock("Stream can not be converted to string. | error=Allocation failed");
    std::string result;
    // Stops at the first read that returns 0.
    while (uint64_t count = read(block.get(), kBlockSize)) {
        result.append(block.get(), count);
    }
    return result;
}

void AbstractStream::copy(IStream& target)
{
    HeapBlock block = allocateBlock("Stream can not be copied. | error=Allocation failed");
    while (uint64_t count = read(block.get(), kBlockSize)) {
        target.write(block.get(), count);
    }
}

std::string AbstractStream::readLine()
{
    // Only LF ends a line; a CR directly before it (also one that ended the previous chunk) is
    // dropped. Any other byte, NUL and a lone CR included, belongs to the line.
    std::string line;
    if (eof()) {
        return line;
    }
    char chunk[kLineChunk];
    for (;;) {
        const uint64_t count = read(chunk, kLineChunk);
        if (count == 0) {
            return line;
        }
        const char* lf = static_cast<const char*>(std::memchr(chunk, '\n', count));
        if (lf == nullptr) {
            line.append(chunk, count);
            if (eof()) {
                return line;
            }
            continue;
        }
        const uint64_t lineBytes = static_cast<uint64_t>(lf - chunk);
        line.append(chunk, lineBytes);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Bytes read past the LF are given back by seeking, so the next read starts just after it.
        // With a 128-byte chunk and the LF at index 5, 122 bytes are sought back.
        const uint64_t behind = count - lineBytes - 1;
        if (behind > 0) {
            seek(-static_cast<int64_t>(behind), SeekMode::CURRENT);
        }
        return line;
    }
}

} // namespace Vorn::IO
