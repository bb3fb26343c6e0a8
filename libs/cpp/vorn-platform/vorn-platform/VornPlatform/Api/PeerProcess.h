#pragma once

#include <optional>
#include <vector>

#include <sys/types.h>

namespace Vorn::Net::Socket {
class ActiveSocket;
}

namespace VornPlatform::Api {

/// Which of `workers` is at the other end of a loopback TCP connection: the kernel names the peer's
/// socket, and only the workers' descriptors are looked through for it. A worker that holds it
/// counts only while it is still a child of this process (a number listed for a worker that has
/// ended may be another process's by now). Empty for any other peer, for a socket no worker holds
/// (a worker's child's own socket, say), when the kernel cannot tell, and at once, asking nothing,
/// when there are no workers. What tells the host's own workers from any other local client: a
/// process of the same user may claim anything in what it sends, not whose child it is.
std::optional<pid_t> loopbackWorkerPeer(Vorn::Net::Socket::ActiveSocket& socket, const std::vector<pid_t>& workers);

} // namespace VornPlatform::Api
