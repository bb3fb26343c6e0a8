#pragma once

#include <cstddef>
#include <vector>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

/// Fixed-size blocks for the bytes a server queues for its clients. Each block is a mapping of its
/// own, so what a burst took goes back to the system when its blocks are given back, whatever else
/// the heap holds meanwhile; a few freed blocks are kept for the next frames (at most `keptBlocks`),
/// so a steady flow maps nothing. One loop thread: not thread-safe.
class BlockPool {
public:
    static constexpr size_t blockSize = 16 * 1024;

    explicit BlockPool(size_t keptBlocks = 256);
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    /// A block of blockSize bytes; std::bad_alloc when the system has none.
    char* take();
    void giveBack(char* block);

    /// Blocks kept for reuse (held by the process, counted by no client).
    size_t keptBlocks() const { return m_free.size(); }

private:
    const size_t m_keptLimit;
    std::vector<char*> m_free;
};

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
