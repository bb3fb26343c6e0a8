/*
 * Hands out `blockSize` anonymous private mappings, reusing freed ones last-in first-out and
 * keeping up to `m_keptLimit` of them. Blocks given back beyond that limit are unmapped at once.
 */
#include <VornPlatform/Messaging/Broker/WebSocket/detail/BlockPool.h>

#include <new>

#include <sys/mman.h>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

BlockPool::BlockPool(size_t keptBlocks) : m_keptLimit(keptBlocks)
{
    // With room reserved up front, `giveBack` never grows the vector: it pushes only while the
    // size is below the limit.
    m_free.reserve(keptBlocks);
}

BlockPool::~BlockPool()
{
    // Only the kept blocks are unmapped here; blocks still taken are their takers' to give back.
    for (char* block : m_free) {
        ::munmap(block, blockSize);
    }
}

char* BlockPool::take()
{
    if (!m_free.empty()) {
        char* block = m_free.back();
        m_free.pop_back();
        return block;
    }
    void* block = ::mmap(nullptr, blockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<char*>(block);
}

void BlockPool::giveBack(char* block)
{
    // Once the limit is reached, further blocks go straight back to the system.
    if (m_free.size() < m_keptLimit) {
        m_free.push_back(block);
    } else {
        ::munmap(block, blockSize);
    }
}

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
