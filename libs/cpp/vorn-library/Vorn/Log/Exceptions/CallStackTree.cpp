/*
 * Stores call stacks in a file-backed shared heap as a tree, where each level is a list of frame
 * nodes (module record, offset). A stack is kept once and named by the offset of the level below
 * its last frame. insert walks or extends the tree from the outermost frame, and moduleRecord
 * finds or appends the module's record. stack() recovers the frames by a depth-first search. Every
 * list ends in an empty entry, which a writer fills under the lock at kTreeLock, giving it empty
 * successors first and publishing its path or offset last.
 */
#include <Vorn/Exception.h>
#include <Vorn/Log/Exceptions/CallStackTree.h>
#include <Vorn/Log/Exceptions/MemoryMutex.h>
#include <Vorn/System/ProcessModule.h>
#include <Vorn/Utf8.h>

#include <atomic>
#include <cstring>
#include <sys/stat.h>

namespace Vorn::Log::Exceptions {

namespace {

constexpr uint64_t kTreeLock = 40;
constexpr uint64_t kRootLink = 56;
constexpr uint64_t kModulesLink = 72;
constexpr uint32_t kNode = 16;
constexpr uint32_t kModule = 40;

// "/var/data/stacks.bin" gives "VORN.MMFHeap.stacks". A path with no '/' is used whole, since npos
// plus one is zero.
std::string sectionOf(const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    return "VORN.MMFHeap." + name.substr(0, name.rfind('.'));
}

uint32_t read32(const unsigned char* at)
{
    uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

} // namespace

// The callback gives a still-zero root link and module-list link their first empty entry, so every
// walk starts at an existing node.
CallStackTree::CallStackTree(const std::string& path)
    : m_heap(path, sectionOf(path), viewSize, heapStart, false, [](MappedHeap& heap) {
          if (read32(heap.at(kRootLink, 4)) == 0) {
              heap.link(kRootLink, heap.allocate(kNode));
          }
          if (read32(heap.at(kModulesLink, 4)) == 0) {
              heap.link(kModulesLink, heap.allocate(kModule));
          }
      })
{
}

std::string CallStackTree::modulePath(uint64_t record)
{
    // A record links at +4 to its zero-terminated UTF-16 path; zero there marks the empty end of
    // the list.
    const uint64_t text = m_heap.follow(record + 4, 2);
    if (text == 0) {
        return {};
    }
    std::u16string units;
    for (uint64_t at = text;; at += 2) {
        char16_t unit = 0;
        std::memcpy(&unit, m_heap.at(at, 2), 2);
        if (unit == 0) {
            break;
        }
        units.push_back(unit);
    }
    return Vorn::narrow(units.data(), units.size());
}

uint64_t CallStackTree::moduleRecord(const std::string& path)
{
    for (;;) {
        // Each pass walks the filled records from the head; reaching the empty end means the path
        // is new.
        uint64_t record = m_heap.follow(kModulesLink, kModule);
        while (read32(m_heap.at(record + 4, 4)) != 0) {
            if (modulePath(record) == path) {
                return record;
            }
            record = m_heap.follow(record, kModule);
            if (record == 0) {
                throw GenericException("Call-stack file: broken module list");
            }
        }
        const auto version = static_cast<uint64_t>(System::ProcessModule::version(path));
        const System::ProcessModule::PdbId identity = System::ProcessModule::pdbId(path);
        const std::u16string units = Vorn::widen(path.data(), path.size());
        MemoryMutexLock lock(m_heap.at(kTreeLock, 16), treeSpins, treeSleeps);
        // Rechecked under the lock: if another writer filled this record, the outer loop restarts
        // the walk, which may now find the path.
        if (read32(m_heap.at(record + 4, 4)) != 0) {
            continue; // another writer took this record meanwhile
        }
        if (read32(m_heap.at(record, 4)) == 0) {
            m_heap.link(record, m_heap.allocate(kModule));
        }
        // Field layout: +8 version (8 bytes), +16 guid, +32 timeDateStamp, +36 age;
        // modulesMatchTheirFiles reads the same offsets.
        unsigned char* fields = m_heap.at(record, kModule);
        std::memcpy(fields + 8, &version, 8);
        std::memcpy(fields + 16, identity.guid.data(), 16);
        std::memcpy(fields + 32, &identity.timeDateStamp, 4);
        std::memcpy(fields + 36, &identity.age, 4);
        const uint64_t text = m_heap.allocate(static_cast<uint32_t>((units.size() + 1) * 2));
        std::memcpy(m_heap.at(text, (units.size() + 1) * 2), units.data(), units.size() * 2);
        m_heap.link(record + 4, text); // published last: the record counts from here on
        return record;
    }
}

uint32_t CallStackTree::insert(const std::vector<Frame>& outermostFirst)
{
    uint64_t level = m_heap.follow(kRootLink, kNode);
    for (const Frame& frame : outermostFirst) {
        uint64_t node = level;
        for (;;) {
            const uint32_t offset = read32(m_heap.at(node + 4, 4));
            if (offset == 0) {
                // The module record is fetched before this lock is taken; moduleRecord takes the
                // lock itself.
                const uint64_t module = moduleRecord(frame.module);
                MemoryMutexLock lock(m_heap.at(kTreeLock, 16), treeSpins, treeSleeps);
                if (read32(m_heap.at(node + 4, 4)) != 0) {
                    continue; // filled meanwhile: look at it again
                }
                if (read32(m_heap.at(node, 4)) == 0) {
                    m_heap.link(node, m_heap.allocate(kNode));
                }
                // A filled node gets an empty sibling and an empty child level before its offset
                // appears.
                if (read32(m_heap.at(node + 12, 4)) == 0) {
                    m_heap.link(node + 12, m_heap.allocate(kNode));
                }
                m_heap.link(node + 8, module);
                // The offset last: readers take a node with an offset as complete.
                std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(m_heap.at(node + 4, 4))).store(frame.offset);
                break;
            }
            // A match needs the offset and the module path; the same offset in another module is
            // another node.
            if (offset == frame.offset && modulePath(m_heap.follow(node + 8, kModule)) == frame.module) {
                break;
            }
            node = m_heap.follow(node, kNode);
            if (node == 0) {
                throw GenericException("Call-stack file: broken level");
            }
        }
        // After the last frame, level is that node's child level, whose distance from heapStart is
        // the stack id. Equal stacks share an id, a prefix gets its own, and an empty stack gets
        // the root's.
        level = m_heap.follow(node + 12, kNode);
    }
    return static_cast<uint32_t>(level - heapStart);
}

bool CallStackTree::modulesMatchTheirFiles()
{
    uint64_t record = m_heap.follow(kModulesLink, kModule);
    // Modules whose file is missing or not a regular file are skipped and do not fail the check.
    while (record != 0 && read32(m_heap.at(record + 4, 4)) != 0) {
        const std::string path = modulePath(record);
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            const unsigned char* fields = m_heap.at(record, kModule);
            uint64_t version = 0;
            System::ProcessModule::PdbId stored;
            std::memcpy(&version, fields + 8, 8);
            std::memcpy(stored.guid.data(), fields + 16, 16);
            std::memcpy(&stored.timeDateStamp, fields + 32, 4);
            std::memcpy(&stored.age, fields + 36, 4);
            if (version != static_cast<uint64_t>(System::ProcessModule::version(path)) ||
                !(stored == System::ProcessModule::pdbId(path))) {
                return false;
            }
        }
        record = m_heap.follow(record, kModule);
    }
    return true;
}

bool CallStackTree::findPath(uint64_t level, uint64_t target, std::vector<Frame>& path, int depth)
{
    if (level == target) {
        return true;
    }
    // Caps the recursion at 200 levels; a target deeper than that is not found.
    if (depth > 200) {
        return false;
    }
    // Each frame is pushed before descending and popped on failure, so path holds exactly the
    // frames from the root to the target.
    for (uint64_t node = level; node != 0 && read32(m_heap.at(node + 4, 4)) != 0; node = m_heap.follow(node, kNode)) {
        path.push_back(Frame{modulePath(m_heap.follow(node + 8, kModule)), read32(m_heap.at(node + 4, 4))});
        if (findPath(m_heap.follow(node + 12, kNode), target, path, depth + 1)) {
            return true;
        }
        path.pop_back();
    }
    return false;
}

std::vector<CallStackTree::Frame> CallStackTree::stack(uint32_t stackId)
{
    std::vector<Frame> path;
    // heapStart + stackId undoes insert's subtraction; an id that is not found gives an empty
    // vector.
    if (!findPath(m_heap.follow(kRootLink, kNode), heapStart + stackId, path, 0)) {
        path.clear();
    }
    return path;
}

} // namespace Vorn::Log::Exceptions
