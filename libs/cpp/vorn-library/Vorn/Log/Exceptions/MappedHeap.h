#pragma once

#include <Vorn/Export.h>
#include <Vorn/IO/MemoryMapped/FileExtendable.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Vorn::Log::Exceptions {

/// A heap inside a mapped file that several processes share. The file starts with a 40-byte
/// header: 0 the heap lock (MemoryMutex); 16 the next free offset; 24 the committed size (0: not
/// initialised); 32 initialised (1); 33 wrapped (1 once a ring heap wrapped); then the data
/// header of the file's kind at 40. Links inside the file are signed 32-bit offsets from the
/// link field itself, 0 for none; every link followed is checked against the committed size.
class VORN_API MappedHeap {
public:
    static constexpr uint64_t dataHeader = 40;

    /// Opens (and, when new, initialises: clears the data header and runs `initialise`) the file
    /// with `viewSize` bytes reserved, the heap starting at `heapStart`.
    MappedHeap(const std::string& path, const std::string& sectionName, uint64_t viewSize, uint64_t heapStart,
               bool ring, const std::function<void(MappedHeap&)>& initialise);
    MappedHeap(const MappedHeap&) = delete;
    MappedHeap& operator=(const MappedHeap&) = delete;

    /// `requested` bytes (rounded up to a multiple of 8, so that every block starts on 8 bytes),
    /// zero or as a wrapped ring left them; returns their offset. Throws when the file cannot grow
    /// (a full reserve, a full disk).
    uint64_t allocate(uint32_t requested);
    /// The address at `offset` with `size` bytes inside the committed part; throws otherwise.
    unsigned char* at(uint64_t offset, uint64_t size);
    /// The target of the link field at `offset`, with `size` bytes inside the committed part;
    /// 0 for a link that is 0. Throws for a link that leaves the file.
    uint64_t follow(uint64_t offset, uint64_t size);
    /// Makes the link field at `offset` point at `target`.
    void link(uint64_t offset, uint64_t target);

    unsigned char* base() const { return m_base; }
    uint64_t nextFree() const;
    bool wrapped() const { return m_base[33] != 0; }
    /// Writes what this process has not yet flushed of the used part to the file, and touches it.
    void flush();
    const std::string& path() const { return m_file.path(); }

    /// Lock waits: spins per 1 ms sleep and sleeps.
    static constexpr int heapSpins = 5;
    static constexpr int heapSleeps = 50;

private:
    uint64_t committed() const;

    IO::MemoryMapped::FileExtendable m_file;
    unsigned char* m_base = nullptr;
    uint64_t m_viewSize;
    uint64_t m_heapStart;
    bool m_ring;
    uint64_t m_flushed = 0;
};

} // namespace Vorn::Log::Exceptions
