/*
 * Opens and closes one end of a shared-memory byte channel. The creating end takes a prefixed ring
 * block from the process-wide heap, resets it and holds it under a fresh generation. It then
 * passes the packed offset to the hand-off callback, which runs as an engine task or on a detached
 * thread. The attaching end checks such an offset and joins. Either destructor lets go of the
 * ring, and the last end to go returns the block.
 */
#include <Vorn/IPC/Connection.h>
#include <Vorn/IPC/detail/Ring.h>
#include <Vorn/IPC/detail/SharedHeap.h>

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace Vorn::IPC {

namespace {

using detail::Ring;
using detail::RingPrefix;
using detail::SharedHeap;
using detail::signal;
using detail::waitOn;

constexpr auto WaitTime = std::chrono::milliseconds(100);

// The heap allocates a prefix and its ring as one block, so stepping back by the prefix's size
// finds the prefix.
RingPrefix* prefixOf(Ring* ring)
{
    return reinterpret_cast<RingPrefix*>(reinterpret_cast<char*>(ring) - sizeof(RingPrefix));
}

} // namespace

Connection::Connection(std::function<void(int64_t)>&& handOff, std::shared_ptr<Tasks::IManager> engine,
                       const std::string& taskReference, const std::string& queue)
    : m_owner(true), m_engine(std::move(engine))
{
    SharedHeap& heap = SharedHeap::instance();
    RingPrefix* prefix = heap.allocate();
    m_ring = reinterpret_cast<Ring*>(reinterpret_cast<char*>(prefix) + sizeof(RingPrefix));
    m_ring->writePos = 0;
    m_ring->readPos = 0;
    // Both counts start raised, so the first wait on either consumes it at once and the caller
    // rechecks the ring before sleeping.
    m_ring->dataSignal = 1;
    m_ring->spaceSignal = 1;
    m_ring->closedFlag = 0;
    m_ring->canceledFlag = 0;
    std::memset(m_ring->data, 0, sizeof(m_ring->data));
    const uint32_t generation = heap.nextGeneration();
    detail::startHolding(*prefix, generation);
    // The byte offset is counted from the heap base and fits the low 32 bits: generation 5 and a
    // ring at byte 24 give 21474836504.
    m_offset = static_cast<int64_t>((static_cast<uint64_t>(generation) << 32) |
                                    static_cast<uint64_t>(reinterpret_cast<char*>(m_ring) - heap.base()));

    const int64_t channelOffset = m_offset;
    try {
        if (m_engine) {
            m_handOff = std::make_shared<detail::HandOff>();
            auto call = std::make_shared<std::packaged_task<void()>>(
                [fn = std::move(handOff), channelOffset] { fn(channelOffset); });
            m_handOffResult = call->get_future();
            auto task = std::make_shared<Tasks::Task>(
                taskReference,
                [call, state = m_handOff](Tasks::RunContext&) {
                    // The destructor reads this state after cancelling the task: 0 means the
                    // callback never started, so its future would never become ready.
                    state->state = 1;
                    (*call)();
                    state->state = 2;
                    return true;
                },
                nullptr);
            task->setReference(taskReference);
            m_taskId = m_engine->addTask(task, queue).id;
        } else {
            // On a thread of its own, for the caller that opened the connection; the future is waited
            // for before the connection goes.
            auto call = std::make_shared<std::packaged_task<void()>>(
                [fn = std::move(handOff), channelOffset] { fn(channelOffset); });
            m_handOffResult = call->get_future();
            System::LibraryThread::start(Platform::Caller::current(), "", [call] { (*call)(); }).detach();
        }
    } catch (...) {
        // If the hand-off cannot be started, the block goes back to the heap with its magic
        // cleared, so a join with this offset returns Gone.
        prefix->magic = 0;
        prefix->holders = 0;
        heap.deallocate(prefix);
        throw;
    }
}

Connection::Connection(int64_t channelOffset) : m_offset(channelOffset)
{
    SharedHeap& heap = SharedHeap::instance();
    const auto byteOffset = static_cast<int64_t>(static_cast<uint64_t>(channelOffset) & 0xffffffffu);
    const auto generation = static_cast<uint32_t>(static_cast<uint64_t>(channelOffset) >> 32);
    const auto size = static_cast<int64_t>(heap.size());
    // Rejects a generation never handed out, a ring with no room for its prefix, a misaligned
    // offset and a ring running past the heap; in a 33554432-byte heap the largest accepted byte
    // offset is 33550312.
    if (channelOffset < 0 || generation == 0 || byteOffset < static_cast<int64_t>(sizeof(RingPrefix)) ||
        byteOffset % 8 != 0 || byteOffset > size - static_cast<int64_t>(sizeof(Ring)))
        throw ArgumentException(format("Invalid channel offset | offset=%lld", static_cast<long long>(channelOffset)));
    auto* ring = reinterpret_cast<Ring*>(heap.base() + byteOffset);
    switch (detail::join(*prefixOf(ring), generation)) {
    case detail::Join::Joined:
        m_ring = ring;
        break;
    case detail::Join::Gone:
        break; // the creator gave the channel up: every read and write fails as cancelled
    case detail::Join::Taken:
        throw GenericException(
            format("SharedReadWriteBuffer already has both ends | offset=%lld", static_cast<long long>(channelOffset)));
    }
}

Connection::~Connection()
{
    if (m_ring == nullptr)
        return;
    if (m_handOffResult.valid()) {
        // A channel the writer has not closed is cancelled and both counts are raised, so a side
        // blocked in a read or write wakes and throws.
        if (m_ring->closedFlag == 0 && m_ring->canceledFlag == 0) {
            m_ring->canceledFlag = 1;
            signal(m_ring->dataSignal);
            signal(m_ring->spaceSignal);
        }
        if (m_engine && m_taskId != 0) {
            try {
                m_engine->cancelTask(m_taskId); // returns once nothing of the task runs any more
            } catch (...) {
            }
            // Waiting only when the callback has started keeps a task that was removed before it
            // ran from blocking the destructor forever.
            if (m_handOff->state != 0)
                m_handOffResult.wait();
        } else {
            m_handOffResult.wait();
        }
    }
    RingPrefix* prefix = prefixOf(m_ring);
    // letGo returns true for the last end to go, and clearing the magic makes a later join with
    // this offset return Gone.
    if (detail::letGo(*prefix, m_owner)) {
        prefix->magic = 0;
        SharedHeap::instance().deallocate(prefix);
    }
    m_ring = nullptr;
    m_engine.reset();
}

bool Connection::peerHasLetGo() const
{
    return detail::peerHasLetGo(*prefixOf(m_ring), m_owner);
}

void Connection::checkConnection()
{
    // A zero-time wait only polls. Moving the future out invalidates it, so the callback's
    // exception is rethrown once and the destructor no longer waits.
    if (m_handOffResult.valid() && m_handOffResult.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        std::future<void> result = std::move(m_handOffResult);
        result.get();
    }
}

void Connection::waitForPeer(bool forData)
{
    checkConnection();
    RingPrefix* prefix = prefixOf(m_ring);
    const int32_t peer = m_owner ? prefix->attacherPid.load() : prefix->creatorPid.load();
    // A pid of 0 means no attacher has come yet, and an end in this process is not probed. Only
    // ESRCH from signal 0 counts as gone.
    if (peer > 0 && peer != ::getpid() && ::kill(peer, 0) != 0 && errno == ESRCH)
        throw GenericException(format("SharedReadWriteBuffer peer process has ended | pid=%d", peer));
    waitOn(forData ? m_ring->dataSignal : m_ring->spaceSignal, WaitTime);
}

} // namespace Vorn::IPC
