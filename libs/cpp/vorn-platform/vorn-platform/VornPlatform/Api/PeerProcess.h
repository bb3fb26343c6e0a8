#pragma once

#include <functional>
#include <optional>

#include <sys/types.h>

namespace Vorn::Net::Socket {
class ActiveSocket;
}

namespace VornPlatform::Api {

/// The child process of this one at the other end of a loopback TCP connection (the kernel names
/// the peer's socket, the children's descriptors the process holding it), when `isCandidate` takes
/// it; empty for any other peer, or when the kernel cannot tell. What tells the host's own workers
/// from any other local client: a process of the same user may claim anything in what it sends, not
/// whose child it is.
std::optional<pid_t> loopbackChildPeer(Vorn::Net::Socket::ActiveSocket& socket,
                                       const std::function<bool(pid_t)>& isCandidate);

} // namespace VornPlatform::Api
