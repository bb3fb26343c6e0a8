#pragma once

// The ring block both processes map, and the wake counts on it. Library-internal.

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <atomic>
#include <cerrno>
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

/// Stands before every ring. Its holders word carries the ring's generation (high half) and which
/// ends hold the ring (low bits): the block goes back to the heap only once both ends have let go,
/// so no end ever writes into a block the heap has given to another channel, and an offset whose
/// generation is no longer there never joins the channel that took its place.
struct RingPrefix {
    std::atomic<uint64_t> holders;
    std::atomic<uint32_t> magic;
    std::atomic<int32_t> creatorPid;  // the processes of both ends, so a waiting side can tell
    std::atomic<int32_t> attacherPid; // that its peer has gone, and free a ring a dead peer held
    int32_t reserved;
};
static_assert(sizeof(RingPrefix) == 24);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

constexpr uint32_t RingMagic = 0x56524E47; // "VRNG"

constexpr uint64_t CreatorHolds = 1;
constexpr uint64_t AttacherHolds = 2;
constexpr uint64_t PeerAttached = 4; // stays once an attacher came: one peer per ring

/// Generations fill 31 bits and are never 0, so an offset carrying one stays positive, and a holders
/// word never equals what the heap writes into a block it took back (offsets below 2^32 in size).
constexpr uint32_t GenerationMask = 0x7fffffff;

enum class Join { Joined, Gone, Taken };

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

/// Starts a ring's life under `generation`, held by its creator alone.
inline void startHolding(RingPrefix& prefix, uint32_t generation)
{
    prefix.creatorPid = static_cast<int32_t>(::getpid());
    prefix.attacherPid = 0;
    prefix.reserved = 0;
    prefix.holders = (static_cast<uint64_t>(generation) << 32) | CreatorHolds;
    prefix.magic = RingMagic;
}

/// Joins the ring of `generation` as its attaching end. Gone when its creator has let go (the block
/// may since hold anything); Taken when another end attached before.
inline Join join(RingPrefix& prefix, uint32_t generation)
{
    if (prefix.magic.load() != RingMagic)
        return Join::Gone;
    uint64_t expected = (static_cast<uint64_t>(generation) << 32) | CreatorHolds;
    if (!prefix.holders.compare_exchange_strong(expected, expected | AttacherHolds | PeerAttached))
        return (expected >> 32) == generation && (expected & PeerAttached) != 0 ? Join::Taken : Join::Gone;
    prefix.attacherPid = static_cast<int32_t>(::getpid());
    return Join::Joined;
}

/// Whether the other end has let go of a ring this end still holds: nothing it does reaches the
/// peer any more.
inline bool peerHasLetGo(const RingPrefix& prefix, bool creator)
{
    const uint64_t holders = prefix.holders.load();
    return creator ? (holders & (PeerAttached | AttacherHolds)) == PeerAttached : (holders & CreatorHolds) == 0;
}

/// Whether the process `pid` still runs (a zombie counts: its pid is not yet free for another).
inline bool processRuns(int32_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

/// This end lets go of the ring, after which it touches the block no more. True when the caller is
/// to free the block: the other end let go before, or its process ended without letting go (it
/// never will). A ring of two ended processes stays with the heap.
inline bool letGo(RingPrefix& prefix, bool creator)
{
    const uint64_t mine = creator ? CreatorHolds : AttacherHolds;
    const uint64_t theirs = creator ? AttacherHolds : CreatorHolds;
    uint64_t left = prefix.holders.fetch_and(~mine) & ~mine;
    if ((left & theirs) == 0)
        return true;
    const int32_t peer = creator ? prefix.attacherPid.load() : prefix.creatorPid.load();
    if (peer <= 0 || peer == ::getpid() || processRuns(peer))
        return false;
    return prefix.holders.compare_exchange_strong(left, left & ~theirs);
}

inline void checkPositions(int32_t readPos, int32_t writePos)
{
    if (readPos < 0 || readPos >= RingSize || writePos < 0 || writePos >= RingSize)
        throw GenericException(format("SharedReadWriteBuffer corrupted | readPos=%d | writePos=%d", readPos, writePos));
}

} // namespace detail

} // namespace Vorn::IPC
