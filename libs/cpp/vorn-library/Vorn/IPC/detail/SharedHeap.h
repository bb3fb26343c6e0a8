#pragma once

// The shared-memory heap the channel rings are allocated from. Library-internal.

#include <Vorn/Export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vorn::IPC::detail {

struct RingPrefix;

/// One named managed segment, readable and writable by this process's user only. An existing
/// segment is used only when it belongs to the effective user and no one else may open it; a
/// segment another user planted (to read the channels or to hang them) is refused.
/// Thread-safe: allocate and deallocate may be called from any thread.
class VORN_API SharedHeap {
public:
    static constexpr std::size_t SegmentSize = 33554432;

    /// The process-wide heap under defaultName(), opened on first use.
    static SharedHeap& instance();
    /// "PendraInterProcessSharedMemoryHeap." and the effective user id: one heap per user.
    static std::string defaultName();

    explicit SharedHeap(const std::string& name);
    ~SharedHeap();
    SharedHeap(const SharedHeap&) = delete;
    SharedHeap& operator=(const SharedHeap&) = delete;

    char* base() const;
    std::size_t size() const;
    RingPrefix* allocate();
    void deallocate(RingPrefix* prefix);
    /// A ring generation none of the rings of this heap had lately: 31 bits, never 0, counted in the
    /// segment so that every process draws from one sequence.
    uint32_t nextGeneration();

private:
    void open(const std::string& name);

    struct Impl; // keeps Boost.Interprocess out of this header
    std::unique_ptr<Impl> m_impl;
};

} // namespace Vorn::IPC::detail
