#pragma once

// The ring block both processes map, and the wake counts on it. Library-internal.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace Vorn::IPC {

namespace detail {

constexpr int32_t RingSize = 4096;

/// The ring block as both processes see it.
struct Ring {
    std::atomic<int32_t> writePos;
    std::atomic<int32_t> readPos;
    std::atomic<int32_t> dataSignal;
    std::atomic<int32_t> spaceSignal;
    std::atomic<int32_t> closedFlag;
    std::atomic<int32_t> canceledFlag;
    unsigned char data[RingSize];
};
static_assert(sizeof(Ring) == 4120);
static_assert(std::atomic<int32_t>::is_always_lock_free);

/// Stands before every ring: proves an offset names a ring, and names both processes so a
/// waiting side can tell that its peer has gone.
struct RingPrefix {
    std::atomic<uint32_t> magic;
    std::atomic<int32_t> creatorPid;
    std::atomic<int32_t> attacherPid;
    int32_t reserved;
};
static_assert(sizeof(RingPrefix) == 16);

constexpr uint32_t RingMagic = 0x56524E47; // "VRNG"

struct HandOff {
    std::atomic<int> state{0}; // 0 waiting, 1 running, 2 done
};

} // namespace detail

namespace detail {

inline long futex(std::atomic<int32_t>& word, int op, int32_t value, const timespec* timeout)
{
    // Not FUTEX_PRIVATE: the word lives in memory shared with another process.
    return ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), op, value, timeout, nullptr, 0);
}

inline void signal(std::atomic<int32_t>& count)
{
    count.store(1);
    futex(count, FUTEX_WAKE, INT32_MAX, nullptr);
}

inline bool consume(std::atomic<int32_t>& count)
{
    int32_t expected = 1;
    return count.compare_exchange_strong(expected, 0);
}

/// Consumes the count or waits for it up to the timeout.
inline void waitOn(std::atomic<int32_t>& count, std::chrono::milliseconds timeout)
{
    if (consume(count))
        return;
    timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000000};
    futex(count, FUTEX_WAIT, 0, &ts);
    consume(count);
}

inline void checkPositions(int32_t readPos, int32_t writePos)
{
    if (readPos < 0 || readPos >= RingSize || writePos < 0 || writePos >= RingSize)
        throw GenericException(format("SharedReadWriteBuffer corrupted | readPos=%d | writePos=%d", readPos, writePos));
}

} // namespace detail

} // namespace Vorn::IPC
