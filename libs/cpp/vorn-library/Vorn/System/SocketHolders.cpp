#include <Vorn/detail/ProcChildren.h>
#include <Vorn/System/SocketHolders.h>

#include <cerrno>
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

/// Whether the process holds a descriptor whose link reads `target` ("socket:[<inode>]").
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
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const ssize_t n = ::readlinkat(dirFd, entry->d_name, link, sizeof link);
        if (n == static_cast<ssize_t>(target.size()) && std::memcmp(link, target.data(), target.size()) == 0) {
            result = Holding::Yes;
            break;
        }
    }
    ::closedir(entries);
    return result;
}

} // namespace

bool SocketHolders::sharedBeyond(pid_t owner, ino_t inode, std::size_t limit)
{
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    // The orphans go to the first live thread of the subreaper, its main thread while it runs.
    const pid_t self = ::getpid();
    std::vector<pid_t> roots = Vorn::detail::processChildren("/proc/" + std::to_string(owner));
    Vorn::detail::appendTaskChildren("/proc/" + std::to_string(self) + "/task/" + std::to_string(self), roots);
    std::deque<pid_t> pending(roots.begin(), roots.end());
    std::unordered_set<pid_t> seen{owner, self};
    while (!pending.empty()) {
        const pid_t pid = pending.front();
        pending.pop_front();
        if (!seen.insert(pid).second) {
            continue;
        }
        if (seen.size() > limit + 2) {
            return true;
        }
        if (holdsLink(pid, target) != Holding::No) {
            return true;
        }
        for (const pid_t child : Vorn::detail::processChildren("/proc/" + std::to_string(pid))) {
            pending.push_back(child);
        }
    }
    return false;
}

} // namespace Vorn::System
