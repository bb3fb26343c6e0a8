/*
 * Copies the caller's bytes into the ring, keeping one slot free so that equal positions always
 * mean empty. Destroying the writing end marks the channel closed and wakes the reader.
 */
#include <Vorn/IPC/detail/Ring.h>
#include <Vorn/IPC/OutputStream.h>

#include <algorithm>
#include <cstring>

namespace Vorn::IPC {

using detail::checkPositions;
using detail::consume;
using detail::Ring;
using detail::signal;

OutputStream::~OutputStream()
{
    if (!isJoined())
        return;
    Ring& r = ring();
    r.closedFlag = 1;
    signal(r.dataSignal);
}

uint64_t OutputStream::write(const void* data, uint64_t size)
{
    if (!isJoined())
        throw GenericException("SharedReadWriteBuffer::write canceled");
    Ring& r = ring();
    const auto* in = static_cast<const unsigned char*>(data);
    uint64_t done = 0;
    int32_t writePos = r.writePos.load();
    while (done < size) {
        // A reader that let go reads no more: the writer would wait for space for good.
        if (r.canceledFlag == 1 || peerHasLetGo())
            throw GenericException("SharedReadWriteBuffer::write canceled");
        const int32_t readPos = r.readPos.load(std::memory_order_acquire);
        checkPositions(readPos, writePos);
        int32_t free = readPos - writePos - 1;
        // The ring is full when the writer stands just behind the reader: readPos 0 and writePos
        // 4095 give -4096.
        if (free == 0 || free == -detail::RingSize) {
            waitForPeer(false);
            continue;
        }
        if (free < 0)
            free = detail::RingSize - writePos - (readPos == 0 ? 1 : 0);
        consume(r.spaceSignal);
        const auto n = static_cast<int32_t>(std::min<uint64_t>(size - done, static_cast<uint64_t>(free)));
        std::memcpy(r.data + writePos, in + done, static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
        writePos = (writePos + n) % detail::RingSize;
        // The release store publishes the copied bytes before the reader can see the new position.
        r.writePos.store(writePos, std::memory_order_release);
        signal(r.dataSignal);
    }
    return size;
}

} // namespace Vorn::IPC
