/*
 * Keeps the exceptions file, a shared ring of 40-byte records, and the call-stack tree its records
 * point into. The constructor, under the rotation lock, opens the tree at the stored index. It
 * moves to the next index, clearing that file, when a stored module no longer matches its file.
 * add stores the stack, then fills a ring slot, and records reads the slots back.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/Exceptions/MemoryMutex.h>
#include <Vorn/Log/Exceptions/RotatingLog.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Vorn::Log::Exceptions {

namespace {

constexpr uint64_t kIndex = 40;
constexpr uint64_t kRotationLock = 48;
constexpr uint64_t kLastFlush = 64;
constexpr int kRotationSpins = 5;
constexpr int kRotationSleeps = 1000;

// Only the last path part's extension goes: "a/b.exceptions" gives "a/b", while "a.b/c" stays as
// it is.
std::string withoutExtension(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
}

void removeOld(const std::string& path)
{
    // A file that is not there counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw GenericException(Vorn::format("Removing the old %s failed.", path.c_str()));
    }
}

} // namespace

// A new exceptions file removes call-stack file 0, so index 0 starts empty along with it.
RotatingLog::RotatingLog(const std::string& exceptionsPath)
    : m_path(exceptionsPath),
      m_heap(exceptionsPath, "VORN.MMFHeap." + withoutExtension(exceptionsPath.substr(exceptionsPath.rfind('/') + 1)),
             viewSize, heapStart, true, [this](MappedHeap&) { removeOld(callStackPath(0)); })
{
    // Waits up to about a second, so only one process at a time settles the index.
    MemoryMutexLock lock(m_heap.at(kRotationLock, 16), kRotationSpins, kRotationSleeps);
    uint32_t index = currentIndex() % fileCount;
    openTree(index, false);
    if (!m_tree->modulesMatchTheirFiles()) {
        // The stored offsets would name other code now: go on in the next file.
        index = (index + 1) % fileCount;
        m_tree.reset();
        openTree(index, true);
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(m_heap.at(kIndex, 4))).store(index);
    }
}

std::string RotatingLog::callStackPath(uint32_t index) const
{
    // Index 7 gives "<base>.007.callstacks".
    return withoutExtension(m_path) + Vorn::format(".%03u.callstacks", index);
}

void RotatingLog::openTree(uint32_t index, bool removeFirst)
{
    if (removeFirst) {
        removeOld(callStackPath(index));
    }
    m_tree = std::make_unique<CallStackTree>(callStackPath(index));
}

uint32_t RotatingLog::currentIndex()
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(m_heap.at(kIndex, 4))).load();
}

void RotatingLog::add(const std::vector<CallStackTree::Frame>& outermostFirst, uint32_t code, uint64_t address,
                      uint32_t threadId)
{
    // The slot is taken and stamped before the stack is stored. The file index and stack id follow
    // the insertion.
    const uint64_t slot = m_heap.allocate(sizeof(ExceptionRecord));
    unsigned char* record = m_heap.at(slot, sizeof(ExceptionRecord));
    const uint64_t time = MemoryMutex::fileTimeNow();
    const uint32_t processId = static_cast<uint32_t>(::getpid());
    std::memcpy(record, &time, 8);
    std::memcpy(record + 8, &processId, 4);
    std::memcpy(record + 12, &threadId, 4);
    uint32_t index = 0;
    uint32_t stackId = 0;
    try {
        stackId = m_tree->insert(outermostFirst);
        index = currentIndex();
    } catch (const std::exception&) {
        // A failed insertion: a stack id no level can have, so that readers do not take it for
        // the root of file 0.
        index = 0;
        stackId = noStack;
    }
    std::memcpy(record + 16, &index, 4);
    std::memcpy(record + 20, &stackId, 4);
    std::memcpy(record + 24, &code, 4);
    std::memcpy(record + 32, &address, 8);
}

void RotatingLog::flushWhenDue()
{
    auto lastFlush = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(m_heap.at(kLastFlush, 8)));
    const uint64_t now = MemoryMutex::fileTimeNow();
    // 600000000 units of 100 ns are 60 s. The time sits in the shared header, so one process
    // flushes for all of them each period. A failed flush leaves the time unchanged.
    if (now < lastFlush.load() + 600000000ULL) {
        return;
    }
    try {
        m_heap.flush();
        m_tree->heap().flush();
        lastFlush.store(now);
    } catch (const std::exception&) {
        // Skipped; the next period tries again.
    }
}

std::vector<ExceptionRecord> RotatingLog::records()
{
    std::vector<ExceptionRecord> found;
    // A wrapped ring holds slots up to the reserve: 400000 bytes from offset 72 give 9998 slots,
    // the last ending at 399992.
    const uint64_t end = m_heap.wrapped() ? viewSize : m_heap.nextFree();
    for (uint64_t at = heapStart; at + sizeof(ExceptionRecord) <= end; at += sizeof(ExceptionRecord)) {
        ExceptionRecord record;
        try {
            std::memcpy(&record, m_heap.at(at, sizeof record), sizeof record);
        } catch (const std::exception&) {
            break;
        }
        // A slot whose time is 0 holds no record yet.
        if (record.time != 0) {
            found.push_back(record);
        }
    }
    return found;
}

} // namespace Vorn::Log::Exceptions
