/*
 * Drains the ring into the caller's buffer. Each pass copies at most the run up to the writer's
 * position or the ring's end, then publishes the new read position and raises the space count.
 */
#include <Vorn/IPC/detail/Ring.h>
#include <Vorn/IPC/InputStream.h>

#include <algorithm>
#include <cstring>

namespace Vorn::IPC {

using detail::checkPositions;
using detail::consume;
using detail::Ring;
using detail::signal;

InputStream::~InputStream() = default;

uint64_t InputStream::read(void* buffer, uint64_t size)
{
    if (!isJoined())
        throw GenericException("SharedReadWriteBuffer::read canceled");
    Ring& r = ring();
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    int32_t readPos = r.readPos.load();
    while (done < size) {
        if (r.canceledFlag == 1)
            throw GenericException("SharedReadWriteBuffer::read canceled");
        // Acquire pairs with the writer's release store, so the bytes before writePos are visible
        // before they are copied.
        const int32_t writePos = r.writePos.load(std::memory_order_acquire);
        checkPositions(readPos, writePos);
        if (writePos != readPos) {
            consume(r.dataSignal);
            // Past a wrap the run stops at the ring's end: readPos 4000 and writePos 100 give 96
            // bytes, and the next pass starts at 0.
            const int32_t contiguous = writePos > readPos ? writePos - readPos : detail::RingSize - readPos;
            const auto n = static_cast<int32_t>(std::min<uint64_t>(size - done, static_cast<uint64_t>(contiguous)));
            std::memcpy(out + done, r.data + readPos, static_cast<size_t>(n));
            done += static_cast<uint64_t>(n);
            readPos = (readPos + n) % detail::RingSize;
            r.readPos.store(readPos, std::memory_order_release);
            signal(r.spaceSignal);
            continue;
        }
        // Closing ends the read only once the ring is empty, so bytes written before the close are
        // still delivered.
        if (r.closedFlag == 1 && r.writePos.load() == readPos)
            break;
        waitForPeer(true);
    }
    m_total += done;
    return done;
}

bool InputStream::eof()
{
    if (!isJoined())
        return false; // the next read tells why
    Ring& r = ring();
    return r.closedFlag == 1 && r.readPos.load() == r.writePos.load();
}

} // namespace Vorn::IPC
