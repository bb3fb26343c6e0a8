#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/SocketOwner.h>
#include <VornPlatform/Api/PeerProcess.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace VornPlatform::Api {

namespace {

/// Whether one of the process's descriptors is the socket whose link reads `socket`.
bool holdsSocket(pid_t pid, const std::string& socket)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* const descriptors = ::opendir(folder.c_str());
    if (descriptors == nullptr) {
        return false;
    }
    bool held = false;
    char link[64];
    while (const dirent* entry = ::readdir(descriptors)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const ssize_t length = ::readlinkat(::dirfd(descriptors), entry->d_name, link, sizeof link);
        if (length == static_cast<ssize_t>(socket.size()) && std::memcmp(link, socket.data(), socket.size()) == 0) {
            held = true;
            break;
        }
    }
    ::closedir(descriptors);
    return held;
}

/// Whether the process is a child of this one now (its parent, as the kernel shows it).
bool isChild(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char stat[512];
    const ssize_t length = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (length <= 0) {
        return false;
    }
    stat[length] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so the fields after its last ')'.
    const char* const nameEnd = std::strrchr(stat, ')');
    char state = 0;
    long parent = -1;
    return nameEnd != nullptr && std::sscanf(nameEnd + 1, " %c %ld", &state, &parent) == 2 &&
           parent == static_cast<long>(::getpid());
}

} // namespace

std::optional<pid_t> loopbackWorkerPeer(Vorn::Net::Socket::ActiveSocket& socket, const std::vector<pid_t>& workers)
{
    // With no worker to be, the kernel is not asked and /proc is not read.
    if (workers.empty()) {
        return std::nullopt;
    }
    std::optional<uint64_t> inode;
    try {
        const Vorn::Net::IpAddress peer = socket.remoteIp();
        if (!peer.isLoopback()) {
            return std::nullopt;
        }
        inode = Vorn::Net::SocketOwner::tcpSocketInode(peer, socket.remotePort(), socket.localIp(), socket.localPort());
    } catch (const std::exception&) {
        // Nothing says who it is: a client as any other.
        return std::nullopt;
    }
    if (!inode || *inode == 0) {
        return std::nullopt;
    }
    const std::string link = "socket:[" + std::to_string(*inode) + "]";
    for (const pid_t worker : workers) {
        // Its parent is asked after the socket is found: a process that took a listed number since
        // holds it then, and is no child.
        if (worker > 0 && holdsSocket(worker, link)) {
            return isChild(worker) ? std::optional<pid_t>(worker) : std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace VornPlatform::Api
