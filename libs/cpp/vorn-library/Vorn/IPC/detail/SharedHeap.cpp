#include <Vorn/IPC/detail/SharedHeap.h>

#include <Vorn/IPC/detail/Ring.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace Vorn::IPC::detail {

namespace {

namespace bip = boost::interprocess;

constexpr int kOpenAttempts = 3;

enum class Existing { Missing, Ours };

/// Whether the segment under `name` exists and is safe to use: a regular object of the effective
/// user without group or other access. Anything else throws, as its content may be read or
/// written by another user.
Existing checkExisting(const std::string& name)
{
    Vorn::detail::UniqueFd fd(::shm_open(("/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return Existing::Missing;
        throw GenericException(
            format("Shared memory heap can not be opened | name=%s | error=%s", name.c_str(), std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw GenericException(
            format("Shared memory heap can not be opened | name=%s | error=%s", name.c_str(), std::strerror(errno)));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw GenericException(format("Shared memory heap is refused: it must belong to this user and be closed to "
                                      "others | name=%s | owner=%u | mode=%o | user=%u",
                                      name.c_str(), static_cast<unsigned>(st.st_uid),
                                      static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(::geteuid())));
    return Existing::Ours;
}

} // namespace

struct SharedHeap::Impl {
    bip::managed_shared_memory segment;
    std::mutex mutex; // the segment locks across processes; this keeps one process orderly
    std::atomic<uint32_t>* generation = nullptr;
};

SharedHeap& SharedHeap::instance()
{
    static SharedHeap heap(defaultName());
    return heap;
}

std::string SharedHeap::defaultName()
{
    return "PendraInterProcessSharedMemoryHeap." + std::to_string(::geteuid());
}

SharedHeap::SharedHeap(const std::string& name) : m_impl(std::make_unique<Impl>())
{
    open(name);
    try {
        m_impl->generation =
            m_impl->segment.find_or_construct<std::atomic<uint32_t>>("VornRingGeneration")(static_cast<uint32_t>(0));
    } catch (const bip::interprocess_exception& e) {
        throw GenericException(
            format("Shared memory heap can not be opened | name=%s | error=%s", name.c_str(), e.what()));
    }
}

void SharedHeap::open(const std::string& name)
{
    const bip::permissions owner(0600);
    // Created exclusively, the segment is ours; an existing one is opened only after its owner and
    // mode are checked. Other users cannot rename or remove it in the sticky shared-memory folder.
    for (int attempt = 1;; ++attempt) {
        try {
            m_impl->segment = bip::managed_shared_memory(bip::create_only, name.c_str(), SegmentSize, nullptr, owner);
            return;
        } catch (const bip::interprocess_exception& e) {
            if (e.get_error_code() != bip::already_exists_error)
                throw GenericException(
                    format("Shared memory heap can not be created | name=%s | error=%s", name.c_str(), e.what()));
        }
        if (checkExisting(name) == Existing::Missing) {
            if (attempt >= kOpenAttempts)
                throw GenericException(format("Shared memory heap can not be created | name=%s | error=it keeps "
                                              "disappearing",
                                              name.c_str()));
            continue; // removed since the create failed: create it again
        }
        try {
            m_impl->segment = bip::managed_shared_memory(bip::open_only, name.c_str());
        } catch (const bip::interprocess_exception& e) {
            throw GenericException(
                format("Shared memory heap can not be opened | name=%s | error=%s", name.c_str(), e.what()));
        }
        if (m_impl->segment.get_size() == SegmentSize)
            return;
        // Our own segment of another size (an older build): replaced.
        m_impl->segment = bip::managed_shared_memory();
        bip::shared_memory_object::remove(name.c_str());
    }
}

SharedHeap::~SharedHeap() = default;

char* SharedHeap::base() const
{
    return static_cast<char*>(m_impl->segment.get_address());
}

std::size_t SharedHeap::size() const
{
    return m_impl->segment.get_size();
}

RingPrefix* SharedHeap::allocate()
{
    std::lock_guard lock(m_impl->mutex);
    return static_cast<RingPrefix*>(m_impl->segment.allocate(sizeof(RingPrefix) + sizeof(Ring)));
}

void SharedHeap::deallocate(RingPrefix* prefix)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->segment.deallocate(prefix);
}

uint32_t SharedHeap::nextGeneration()
{
    for (;;) {
        const uint32_t generation = (m_impl->generation->fetch_add(1) + 1) & GenerationMask;
        if (generation != 0)
            return generation;
    }
}

} // namespace Vorn::IPC::detail
