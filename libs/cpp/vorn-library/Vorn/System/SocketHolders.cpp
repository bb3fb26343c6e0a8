#include <Vorn/detail/ProcChildren.h>
#include <Vorn/detail/ReadFile.h>
#include <Vorn/System/OrphanReaper.h>
#include <Vorn/System/SocketHolders.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <unordered_set>

namespace Vorn::System {

namespace {

enum class Holding { No, Yes, Unknown };

/// The last number the kernel gave to a new process or thread in this process's pid namespace, or
/// -1 when it cannot be read. One read of a descriptor kept open: it is asked after every reply.
long readPidCounter()
{
    // Never closed: kept for the life of the process.
    static const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    char text[24];
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        return -1;
    }
    text[n] = '\0';
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end == text ? -1 : value;
}

/// How long two equal readings of the pid counter may lie apart and still mean that no number was
/// given out between them. The counter comes round to a number again only after pid_max less the
/// 300 reserved numbers have been given out, and no machine gives out a million a second: every
/// new task is linked under the kernel's one task list lock.
std::chrono::microseconds counterWrapBound()
{
    const std::string text = Vorn::detail::readWholeFile("/proc/sys/kernel/pid_max").value_or(std::string());
    const long pidMax = std::strtol(text.c_str(), nullptr, 10);
    return std::chrono::microseconds(std::clamp<long>(pidMax - 300, 0, 1000000));
}

/// Whether the Unix socket behind descriptor `fd` of the process has descriptors waiting in its
/// receive queue: a process that ended may have passed the socket looked for, and it is then
/// held by none while it waits there.
Holding carriesDescriptors(int dirFd, const char* fd)
{
    const std::string path = std::string("../fdinfo/") + fd;
    const int infoFd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (infoFd < 0) {
        return errno == ENOENT || errno == ESRCH ? Holding::No : Holding::Unknown;
    }
    char text[512];
    const ssize_t n = ::read(infoFd, text, sizeof text - 1);
    ::close(infoFd);
    if (n < 0) {
        return errno == ESRCH ? Holding::No : Holding::Unknown;
    }
    text[n] = '\0';
    // Only Unix sockets show the line.
    const char* line = std::strstr(text, "\nscm_fds:");
    return line != nullptr && std::strtoul(line + 9, nullptr, 10) > 0 ? Holding::Yes : Holding::No;
}

/// Whether the process holds a descriptor whose link reads `target` ("socket:[<inode>]"), or a
/// socket with descriptors in flight to it.
Holding holdsLink(pid_t pid, const std::string& target)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        // Gone meanwhile, or a zombie: it holds nothing. Not allowed to look: it may.
        return errno == ENOENT || errno == ESRCH ? Holding::No : Holding::Unknown;
    }
    DIR* entries = ::fdopendir(dirFd);
    if (entries == nullptr) {
        ::close(dirFd);
        return Holding::Unknown;
    }
    Holding result = Holding::No;
    char link[64];
    static constexpr char kSocket[] = "socket:[";
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const ssize_t n = ::readlinkat(dirFd, entry->d_name, link, sizeof link);
        if (n == static_cast<ssize_t>(target.size()) && std::memcmp(link, target.data(), target.size()) == 0) {
            result = Holding::Yes;
            break;
        }
        if (n > static_cast<ssize_t>(sizeof kSocket - 1) && std::memcmp(link, kSocket, sizeof kSocket - 1) == 0) {
            result = carriesDescriptors(dirFd, entry->d_name);
            if (result != Holding::No) {
                break;
            }
        }
    }
    ::closedir(entries);
    return result;
}

} // namespace

SocketHolders::SocketHolders(pid_t owner, ino_t inode, std::size_t limit, std::shared_ptr<TimeSource> time)
    : m_owner(owner), m_target("socket:[" + std::to_string(inode) + "]"), m_limit(limit), m_time(std::move(time))
{
}

// The look through /proc costs tens of microseconds, the pid counter one read. Every process that
// holds the socket besides the owner got it from the owner or from another holder: by inheritance,
// as a new process (which moves the counter), or passed on a socket. So when two looks in a row met
// no process at all (no descendant of the owner, no adopted orphan) and the counter has not moved
// since the reading before them, no process can hold it but the owner: the look is skipped. Two
// looks, because a process gets its number before it is listed as a child: one that was being
// created during the first look is listed by the second (the owner answers in between, so a fork of
// its one thread has returned; a second thread of the owner stuck in a fork across a whole call is
// beyond reach). Equal readings only count as unmoved while the counter cannot have come round
// (counterWrapBound); processes of nested pid namespaces get a number in this one as well, and a
// process outside the namespace cannot descend from the owner. Beyond reach, as for the look
// itself: a socket passed on to a process outside the looked-at set, or taken (pidfd_getfd).
bool SocketHolders::sharedBeyond()
{
    const long counter = readPidCounter();
    const TimeSource::SteadyPoint now = m_time->steadyTime();
    if (counter < 0 || counter != m_counter || now - m_counterAt >= m_wrapBound) {
        m_quietLooks = 0;
    }
    m_counter = counter;
    m_counterAt = now;
    if (m_quietLooks >= 2) {
        return false;
    }
    m_wrapBound = counterWrapBound();
    std::size_t looked = 0;
    const bool shared = lookThrough(looked);
    m_quietLooks = !shared && looked == 0 ? m_quietLooks + 1 : 0;
    return shared;
}

bool SocketHolders::lookThrough(std::size_t& looked) const
{
    // The orphans go to the first live thread of the subreaper, its main thread while it runs; the
    // children it started itself there were given only their own descriptors.
    const pid_t self = ::getpid();
    std::vector<pid_t> roots = Vorn::detail::processChildren("/proc/" + std::to_string(m_owner));
    std::vector<pid_t> mainThreadChildren;
    Vorn::detail::appendTaskChildren("/proc/" + std::to_string(self) + "/task/" + std::to_string(self),
                                     mainThreadChildren);
    for (const pid_t child : mainThreadChildren) {
        if (child != m_owner && !OrphanReaper::isStarted(child)) {
            roots.push_back(child);
        }
    }
    std::deque<pid_t> pending(roots.begin(), roots.end());
    std::unordered_set<pid_t> seen{m_owner, self};
    while (!pending.empty()) {
        const pid_t pid = pending.front();
        pending.pop_front();
        if (!seen.insert(pid).second) {
            continue;
        }
        ++looked;
        if (looked > m_limit) {
            return true;
        }
        if (holdsLink(pid, m_target) != Holding::No) {
            return true;
        }
        for (const pid_t child : Vorn::detail::processChildren("/proc/" + std::to_string(pid))) {
            pending.push_back(child);
        }
    }
    return false;
}

} // namespace Vorn::System
