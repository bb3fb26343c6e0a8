#pragma once

#include <optional>
#include <vector>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/Socket/BaseSocket.h>

namespace Vorn::Net::Socket {

class TlsContext;
class PassiveSocket;

/// One connected TCP stream, client or accepted, with optional TLS.
class VORN_API ActiveSocket : public BaseSocket {
public:
    enum class Mode : int32_t { Client = 0, Server = 1 };

    explicit ActiveSocket(Mode mode = Mode::Client);
    ~ActiveSocket() override;

    /// Client mode only; `timeout` (0: none) or else the socket's time-out. A literal host is not
    /// resolved; of a name's results the first IPv4 one is used.
    void connectBlocking(const std::string& host, int port,
                         const std::optional<std::chrono::milliseconds>& timeout = std::nullopt);
    /// Layers TLS over the connection; the handshake runs on the first transfer or forceTlsHandshake().
    /// A client verifying its peer checks the chain and the host name (`serverName`, else the
    /// connect host).
    void startTls(std::shared_ptr<TlsContext> context, const std::optional<std::string>& serverName = std::nullopt);
    /// The TLS handshake at once, bounded by the socket's time-out (0: none): a peer that never
    /// answers must not hold the caller for good.
    void forceTlsHandshake();
    /// Whether TLS is layered over the connection and its handshake has not completed: nothing
    /// sent now would reach the peer as readable text, and the send itself waits for the handshake.
    bool tlsHandshakeUnfinished();

    /// Sends the whole buffer; the time-out bounds each write.
    void sendBlocking(const void* data, int length);
    /// Sends the start of the buffer (at least a byte) and returns how much went; the time-out bounds
    /// the wait for room. A plain socket that timed out sent nothing and stays usable.
    int sendSome(const void* data, int length);
    /// Sends what the plain socket takes at once and returns how much that was (0: no room); never
    /// waits, whatever the time-out. Not for TLS.
    int sendWithoutWaiting(const void* data, int length);
    /// Caps what the system keeps queued for the peer beyond what it has taken in: a send waits once
    /// that many bytes wait, however large the send buffer has grown. Bytes on their way are not
    /// counted, so a peer that reads loses no speed; one that does not blocks its sender early.
    void limitUnsentBytes(int bytes);
    /// Small sends leave at once instead of waiting for the peer to acknowledge the previous one: a
    /// client that sends several requests before reading gets each reply without its delayed ack.
    void sendWithoutDelay();
    /// Whether bytes wait in the plain socket while the peer's receive window is shut: a peer that
    /// has stopped reading for now, or for good. False where the system does not tell.
    bool peerWindowShut();
    /// Whether the peer has ended its sending (closed, or shut its side down), as the system has
    /// seen it so far; never waits.
    bool peerHungUp();
    /// Whether the peer is gone for good: it reset the connection (a client that closes with bytes
    /// unread does), or the connection failed, so nothing sent reaches it. A peer that only ended its
    /// sending may still read (a half-close) and is not gone. Never waits.
    bool peerGone();
    /// Appends the bytes of one receive (at most 4096) and returns their count; 0 once the peer closed.
    int receiveBlocking(std::vector<unsigned char>& buffer);
    /// Whether the plain socket has unread bytes; false after the peer closed. Not for TLS.
    bool bytesAvailable();
    /// How many bytes the plain socket has received and not yet given out; 0 after the peer closed.
    int unreadBytes();
    /// Copies up to `length` of those bytes without taking them (a later receive still gets them) and
    /// returns their count; never waits. Not for TLS.
    int peekUnread(void* buffer, int length);
    /// Whether the peer's bytes wait in the system for a receive to take them (TLS records too, read
    /// or not). Unlike unreadBytes, may be called from another thread while the owner waits in a
    /// receive; false once the socket is closed or cannot tell. Never blocks.
    bool peerBytesQueued();
    /// The bytes the peer has acknowledged so far (TLS records included): they grow while it takes
    /// what is sent. May be called from another thread while the owner waits in a send; empty once
    /// the socket is closed or where the system does not tell. Never blocks.
    std::optional<uint64_t> bytesAcknowledged();
    /// Whether TLS holds bytes of the peer it has taken from the system and not yet given out (the
    /// rest of a record, or whole records): a receive returns them without waiting. False for a
    /// plain socket. The owner's thread only.
    bool tlsBytesBuffered();
    /// Whether a connection with no request outstanding shows anything to read (the peer's close, a
    /// reset, or bytes nobody asked for): such a connection cannot carry another request. Never blocks.
    bool idleConnectionDisturbed();
    /// TLS: close_notify (never throws); plain: shuts down the sending direction.
    void shutdown();

    void setTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds timeout() const;
    void forceServerMode();
    void forceClientMode();

    int localPort();
    IpAddress localIp();
    int remotePort();
    IpAddress remoteIp();

    bool opened() override;

protected:
    void cancelImpl() override;
    void closeImpl() override;

private:
    friend class PassiveSocket;
    /// Gives the bare descriptor's blocking receives the socket's time-out (SO_RCVTIMEO).
    void applyKernelReceiveTimeout(int fd);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Vorn::Net::Socket
