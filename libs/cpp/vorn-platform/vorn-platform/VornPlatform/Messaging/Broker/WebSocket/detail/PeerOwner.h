#pragma once

#include <optional>
#include <sys/socket.h>
#include <sys/types.h>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

/// The user owning the other end of a TCP connection on this machine, asked of the kernel's socket
/// diagnostics: `local` and `peer` are the endpoints as this side sees them. Empty when the kernel
/// does not know the socket (the peer is not local) or cannot be asked.
std::optional<uid_t> localPeerOwner(const sockaddr_storage& local, const sockaddr_storage& peer);

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
