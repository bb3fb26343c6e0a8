/*
 * Carves blocks out of a file that several processes map. The constructor maps the whole reserve
 * once and initialises the header under the heap lock. allocate bumps the shared next-free offset
 * atomically and takes the lock only to grow the file; a ring heap restarts at heapStart when a
 * block would pass the reserve. at, follow and link touch only the committed part, and flush
 * writes the used pages asynchronously.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/Exceptions/MappedHeap.h>
#include <Vorn/Log/Exceptions/MemoryMutex.h>

#include <atomic>
#include <cstring>
#include <sys/mman.h>

namespace Vorn::Log::Exceptions {

namespace {

constexpr uint64_t kPage = 4096;

std::atomic_ref<uint64_t> field64(unsigned char* base, uint64_t offset)
{
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + offset));
}

} // namespace

MappedHeap::MappedHeap(const std::string& path, const std::string& sectionName, uint64_t viewSize, uint64_t heapStart,
                       bool ring, const std::function<void(MappedHeap&)>& initialise)
    : m_file(path, sectionName), m_viewSize(viewSize), m_heapStart(heapStart), m_ring(ring)
{
    m_base = static_cast<unsigned char*>(m_file.mapView(viewSize));
    if (reinterpret_cast<uintptr_t>(m_base) % 8 != 0) {
        throw GenericException("MemoryMutex not allocated at 64-bit boundary");
    }
    // Initialisation runs under the heap lock, so a second process opening a new file waits, then
    // finds the committed size set and skips it. That size is stored last, and until then the file
    // counts as new.
    MemoryMutexLock lock(m_base, heapSpins, heapSleeps);
    if (field64(m_base, 24).load() == 0) {
        m_base[32] = 1;
        m_base[33] = 0;
        field64(m_base, 16).store(heapStart);
        std::memset(m_base + dataHeader, 0, heapStart - dataHeader);
        field64(m_base, 24).store(m_file.lastKnownFileSize());
        if (initialise) {
            initialise(*this);
        }
    }
}

uint64_t MappedHeap::committed() const
{
    return field64(m_base, 24).load();
}

uint64_t MappedHeap::nextFree() const
{
    return field64(m_base, 16).load();
}

uint64_t MappedHeap::allocate(uint32_t requested)
{
    // Every block starts on 8 bytes: links and offsets inside blocks are read and written as
    // atomics, which need their natural alignment (a text of an odd number of UTF-16 units would
    // otherwise shift every block after it).
    const uint64_t rounded = (static_cast<uint64_t>(requested) + 7) / 8 * 8;
    if (rounded > m_viewSize) {
        throw GenericException(Vorn::format("Mapped heap is full | path=%s", path().c_str()));
    }
    const auto size = static_cast<uint32_t>(rounded);
    auto next = field64(m_base, 16);
    // fetch_add gives each concurrent writer its own block without the lock. Example: requested 13
    // rounds to 16, next free moves from 112 to 128, and the block is at 112.
    uint64_t end = next.fetch_add(size) + size;
    while (end > committed()) {
        if (m_ring && end > m_viewSize) {
            // Wrap once for everyone: only the writer that finds the end it moved past resets it.
            uint64_t seen = end;
            if (next.compare_exchange_strong(seen, m_heapStart + size)) {
                m_base[33] = 1;
                end = m_heapStart + size;
            } else {
                // Another writer wrapped first, so take a fresh block from the offset it reset.
                end = next.fetch_add(size) + size;
            }
            continue;
        }
        MemoryMutexLock lock(m_base, heapSpins, heapSleeps);
        // Rechecked under the lock, because another process may have grown the file meanwhile.
        if (end > committed()) {
            if (end > m_viewSize) {
                throw GenericException(Vorn::format("Mapped heap is full | path=%s", path().c_str()));
            }
            // Grows to the page after the end, capped at the reserve: an end of 5000 extends the
            // file to 8192.
            m_file.extend(std::min(m_viewSize, end / kPage * kPage + kPage));
            field64(m_base, 24).store(m_file.lastKnownFileSize());
        }
        break;
    }
    return end - size;
}

unsigned char* MappedHeap::at(uint64_t offset, uint64_t size)
{
    // The last test catches offset + size overflowing.
    if (offset < dataHeader || offset + size > committed() || offset + size < offset) {
        throw GenericException(Vorn::format("Mapped heap link out of bounds | path=%s | offset=%llu", path().c_str(),
                                            static_cast<unsigned long long>(offset)));
    }
    return m_base + offset;
}

uint64_t MappedHeap::follow(uint64_t offset, uint64_t size)
{
    int32_t link = 0;
    std::memcpy(&link, at(offset, 4), 4);
    if (link == 0) {
        return 0;
    }
    // The link is relative to its own field, so a negative link points backwards.
    const int64_t target = static_cast<int64_t>(offset) + link;
    if (target < 0) {
        throw GenericException(Vorn::format("Mapped heap link out of bounds | path=%s", path().c_str()));
    }
    at(static_cast<uint64_t>(target), size);
    return static_cast<uint64_t>(target);
}

void MappedHeap::link(uint64_t offset, uint64_t target)
{
    const int32_t value = static_cast<int32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(offset));
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(at(offset, 4))).store(value);
}

void MappedHeap::flush()
{
    m_file.touch();
    // Next free can run past the committed size while a writer grows the file, so only the smaller
    // of the two counts. msync covers whole pages from the base.
    const uint64_t used = std::min(nextFree(), committed());
    if (used > m_flushed) {
        ::msync(m_base, (used + kPage - 1) / kPage * kPage, MS_ASYNC);
        m_flushed = used;
    }
}

} // namespace Vorn::Log::Exceptions
