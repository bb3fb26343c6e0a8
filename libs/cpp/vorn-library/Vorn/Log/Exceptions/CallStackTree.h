#pragma once

#include <Vorn/Export.h>
#include <Vorn/Log/Exceptions/MappedHeap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Vorn::Log::Exceptions {

/// A call-stack file: the stacks recorded so far as paths of a prefix tree of frames (module and
/// offset), each stored once. Data header at 40: the tree lock (MemoryMutex), at 56 the link to
/// the root level, at 72 the link to the module list. A node (16 bytes): next sibling, offset,
/// module record, child level; a level ends with an empty node (offset 0). A module record
/// (40 bytes): next, path (UTF-16, zero-terminated), version (8), build identity (16 + 4 + 4); the
/// list ends with an empty record (path link 0).
class VORN_API CallStackTree {
public:
    static constexpr uint64_t viewSize = 26214400;
    static constexpr uint64_t heapStart = 112;
    static constexpr int treeSpins = 25;
    static constexpr int treeSleeps = 50;

    struct Frame {
        std::string module; ///< the module's file
        uint32_t offset = 0;
    };

    explicit CallStackTree(const std::string& path);

    /// Stores the path of frames, outermost first, and returns the stack id: the offset (from
    /// 112) of the child level reached after the last frame. Throws when the file is full.
    uint32_t insert(const std::vector<Frame>& outermostFirst);
    /// Whether every stored module whose file is still there has the same version and build
    /// identity as the file: otherwise the offsets would name other code.
    bool modulesMatchTheirFiles();
    /// The frames of a stack id, outermost first; empty when none leads there.
    std::vector<Frame> stack(uint32_t stackId);

    MappedHeap& heap() { return m_heap; }

private:
    uint64_t moduleRecord(const std::string& path);
    std::string modulePath(uint64_t record);
    bool findPath(uint64_t level, uint64_t target, std::vector<Frame>& path, int depth);

    MappedHeap m_heap;
};

} // namespace Vorn::Log::Exceptions
