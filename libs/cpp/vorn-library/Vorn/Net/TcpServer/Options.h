#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/Net/Socket/TlsOptions.h>

namespace Vorn::Net::TcpServer {

enum class SecurityLevel : int32_t {
    Off = 0,      // plain TCP
    SslTls = 1,   // TLS from the first byte
    StartTls = 2, // plain at first; the protocol upgrades itself
};

/// "Off", "SSL/TLS" or "StartTLS"; any other value throws InvalidOperationException.
VORN_API std::string toString(SecurityLevel level);

/// Settings of one TCP server, copied by the server at construction.
struct Options {
    std::string name = "TCP Server";
    std::optional<int> port; // empty: the system picks one
    /// Given to every accepted socket: each receive, send and TLS handshake fails when it has
    /// made no progress for this long. 0: no limit, so a peer that stops reading (or never
    /// finishes a handshake) holds its worker for good; not zero by default for that reason.
    std::chrono::milliseconds timeout{5 * 60 * 1000};
    bool localhostOnly = false; // serve loopback peers only
    /// A loopback peer must be a process of this process's own user or of root (other local users
    /// are refused); remote peers are not affected.
    bool localUserOnly = false;
    int32_t logSubsystem = 0;
    SecurityLevel security = SecurityLevel::Off;
    Vorn::Net::Socket::TlsOptions tls;
    std::string acceptQueue;     // runs the accept loop
    std::string connectionQueue; // runs one task per connection; its worker limit is the server's
    /// Accepted connections waiting for a worker of the connection queue; beyond it the oldest
    /// waiting ones are closed, so clients that hold every worker cannot pile up a backlog too.
    size_t maxWaitingConnections = 1000;
    /// The most bytes a connection's log keeps (a record per command of the peer); beyond it
    /// records are counted, not kept. 0: no limit.
    size_t maxConnectionLogSize = 1024 * 1024;
    /// When accepted connections have waited this long for a worker, the connections that have
    /// held one longest without progress (waiting on their peer since their last finished request
    /// or transfer step: for a request, the rest of one, or to take a reply, as their protocol
    /// reports) are closed to make room, one for each such waiting connection: slow, idle, trickling
    /// or non-reading clients cannot shut out working ones. Servers whose protocol reports nothing
    /// are not affected. 0: never.
    std::chrono::milliseconds closeIdleAfterWaiting{1000};
};

} // namespace Vorn::Net::TcpServer
