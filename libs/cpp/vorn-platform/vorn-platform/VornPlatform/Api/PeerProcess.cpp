#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/SocketOwner.h>
#include <VornPlatform/Api/PeerProcess.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace VornPlatform::Api {

namespace {

/// This process's children, whichever of its threads started them.
std::vector<pid_t> childProcesses()
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(task.path() / "children");
        pid_t pid = 0;
        while (in >> pid) {
            found.push_back(pid);
        }
    }
    return found;
}

bool holdsSocket(pid_t pid, uint64_t inode)
{
    const std::string socket = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code readError;
        if (std::filesystem::read_symlink(fd.path(), readError).string() == socket) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<pid_t> loopbackChildPeer(Vorn::Net::Socket::ActiveSocket& socket,
                                       const std::function<bool(pid_t)>& isCandidate)
{
    // Only a client while none of the children is a candidate: the kernel is not asked then.
    std::vector<pid_t> candidates;
    for (const pid_t child : childProcesses()) {
        if (isCandidate(child)) {
            candidates.push_back(child);
        }
    }
    if (candidates.empty()) {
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
    for (const pid_t child : candidates) {
        if (holdsSocket(child, *inode)) {
            return child;
        }
    }
    return std::nullopt;
}

} // namespace VornPlatform::Api
