#pragma once

#include <Vorn/Export.h>
#include <Vorn/Log/Exceptions/CallStackTree.h>
#include <Vorn/Log/Exceptions/MappedHeap.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vorn::Log::Exceptions {

/// One exception as stored in the ring of the exceptions file (40 bytes).
struct ExceptionRecord {
    uint64_t time = 0; ///< UTC file time
    uint32_t processId = 0;
    uint32_t threadId = 0;
    uint32_t fileIndex = 0; ///< the call-stack file that holds the stack
    uint32_t stackId = 0;
    uint32_t code = 0;
    uint32_t unused = 0;
    uint64_t address = 0;
};
static_assert(sizeof(ExceptionRecord) == 40, "the record's size in the file");

/// The exceptions file "<F>.exceptions" (a ring of records from offset 72; at 40 the index of the
/// current call-stack file, at 48 the rotation lock, at 64 the time of the last flush) and the
/// current call-stack file "<F>.<NNN>.callstacks". At start the call-stack file moves to the next
/// index when a module it names was rebuilt.
class VORN_API RotatingLog {
public:
    static constexpr uint64_t viewSize = 400000;
    static constexpr uint64_t heapStart = 72;
    static constexpr uint32_t fileCount = 100;
    /// The stack id of a record whose stack could not be stored (its file index is 0).
    static constexpr uint32_t noStack = 0xFFFFFFFF;

    /// Opens (or creates) the files beside `exceptionsPath`.
    explicit RotatingLog(const std::string& exceptionsPath);

    /// Stores one exception: its stack (outermost frame first) in the call-stack file and a record
    /// in the ring. A stack that cannot be stored leaves file index 0 and stack id noStack.
    void add(const std::vector<CallStackTree::Frame>& outermostFirst, uint32_t code, uint64_t address,
             uint32_t threadId);
    /// Flushes both files and notes the time, when no process did for 60 seconds.
    void flushWhenDue();

    uint32_t currentIndex();
    /// The records in the ring, oldest slots first (a wrapped ring starts anywhere).
    std::vector<ExceptionRecord> records();
    CallStackTree& tree() { return *m_tree; }
    MappedHeap& heap() { return m_heap; }
    /// "<exceptions path without its extension>.<NNN>.callstacks".
    std::string callStackPath(uint32_t index) const;

private:
    void openTree(uint32_t index, bool removeOld);

    std::string m_path;
    MappedHeap m_heap;
    std::unique_ptr<CallStackTree> m_tree;
};

} // namespace Vorn::Log::Exceptions
