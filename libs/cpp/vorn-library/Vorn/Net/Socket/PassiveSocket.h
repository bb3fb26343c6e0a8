#pragma once

#include <optional>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/Socket/BaseSocket.h>

namespace Vorn::Net::Socket {

class ActiveSocket;

/// A dual-stack TCP listener handing out accepted sockets (server mode).
class VORN_API PassiveSocket : public BaseSocket {
public:
    PassiveSocket();
    ~PassiveSocket() override;

    /// Listens on every address (IPv4 clients as IPv4) at `port`, or a system-chosen port.
    void listen(const std::optional<int>& port);
    /// Listens on the loopback addresses only, 127.0.0.1 and (where the host has IPv6) ::1, at
    /// the same port: no other interface takes a connection.
    void listenLoopback(const std::optional<int>& port);
    /// Listens on `address` alone at `port` (an IPv6 address takes IPv6 clients only).
    void listenOn(const Vorn::Net::IpAddress& address, int port);
    /// Timeout 0 waits without limit.
    std::unique_ptr<ActiveSocket> acceptBlocking(std::chrono::milliseconds timeout);
    /// A connection that has arrived or arrives within `wait`; null when none has. Unlike a short
    /// acceptBlocking, it finds one that waits however late this thread comes to look, and a
    /// connection is never taken from the system and then lost at the end of the wait.
    std::unique_ptr<ActiveSocket> acceptArrived(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    int port();

    bool opened() override;

protected:
    void cancelImpl() override;
    void closeImpl() override;

private:
    std::unique_ptr<ActiveSocket> acceptEither(std::chrono::milliseconds timeout);
    /// A connection waiting in the system's queue now, taken without waiting; null when none is.
    std::unique_ptr<ActiveSocket> acceptWaiting();
    /// Runs what is left queued of an acceptEither call (the loser's handler) before the call ends.
    void runLoserHandler();
    /// An accepted connection leaves the listener's I/O context as a bare descriptor: plain
    /// transfers need no I/O context of their own.
    static std::unique_ptr<ActiveSocket> takeAccepted(int descriptor);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Vorn::Net::Socket
