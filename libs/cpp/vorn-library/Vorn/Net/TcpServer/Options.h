#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/Net/Socket/TlsOptions.h>

namespace Vorn {
class TimeSource;
}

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
    /// Runs the connections the server's owner reserves places for (Server::isReservedPeer): its
    /// own worker processes calling back while they serve a client's request. They never wait for
    /// a worker of the connection queue, are not counted among the connections waiting for one, and
    /// are never closed to make room for them: outside clients holding every worker cannot stall
    /// the work that would free one. Empty: none is reserved.
    std::string reservedConnectionQueue{};
    /// The most reserved connections open at once (the owner's own workers, each with a call or
    /// two of its own); one more is served as any other client.
    size_t maxReservedConnections = 0;
    /// Accepted connections waiting for a worker of the connection queue; beyond it those without
    /// progress longest are closed (the oldest whose client has sent nothing within a round trip of
    /// its accept, else the oldest), so clients that hold every worker cannot pile up a backlog too,
    /// nor push out a client that sent its request. Where the server speaks first, the greeting goes
    /// out as the client is accepted (unless TLS starts with the first byte), so a waiting client
    /// shows progress by its first command.
    size_t maxWaitingConnections = 1000;
    /// The most bytes a connection's log keeps (a record per command of the peer); beyond it
    /// records are counted, not kept. 0: no limit.
    size_t maxConnectionLogSize = 1024 * 1024;
    /// When accepted connections have waited this long for a worker, the connections that have
    /// held one longest without progress (waiting on their peer since their last finished request
    /// or transfer step: for a request, the rest of one, or to take a reply, as their protocol
    /// reports) are closed to make room, one for each such waiting connection, as many at once as
    /// wait and as often as connections go idle: slow, idle, trickling or non-reading clients
    /// cannot shut out working ones, however many they are. Such a connection must also have gone
    /// this long without progress (its last request or reply, or a few hundred bytes moved): a
    /// client between two commands or a transfer that keeps moving is never cut. One waiting for a
    /// request whose client's bytes wait unread (a request sent, not yet read) is not taken. A
    /// client greeted (setIdle) that has not asked for anything since its accept counts from its
    /// accept: once this long has passed since, it has a tenth of a second (or this long, if
    /// shorter) after the greeting to send its first command. A connection whose client has sent
    /// nothing within a round trip of its accept is closed as soon as a worker takes it while
    /// others have waited this long, instead of holding the worker until room is made of it; one
    /// whose client sent more than a request or two (16 KiB, or more than two requests where the
    /// protocol counts them) before a worker took it goes back to
    /// the end of the queue while a client that asked for less has waited this long.
    /// Servers whose protocol reports nothing are not affected otherwise. 0: never.
    std::chrono::milliseconds closeIdleAfterWaiting{1000};
    /// The clock the rules above run on (WaitingRules), with the progress of the connections and
    /// the accept loop's wait for its next look and the few records a second that peers' events
    /// write; empty: the system's clocks.
    std::shared_ptr<Vorn::TimeSource> time = nullptr;
};

} // namespace Vorn::Net::TcpServer
