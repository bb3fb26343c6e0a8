#pragma once

// A hostile peer on loopback: a python3 TCP server whose every connection runs a `serve(conn)` the
// test writes, for the misbehaviour no real server shows on purpose (trickling, endless or
// malformed answers).

#include <memory>
#include <string>
#include <support/TestSupport.h>

namespace Vorn::Test {

/// `serveFunction` is python3 source defining `serve(conn)`, run on a thread of its own for each
/// accepted connection (conn: a socket with a 60 s time-out, closed after serve returns). The
/// module has imported socket, sys, threading and time, and offers `read_head(conn)` (the bytes up
/// to and including the empty line, or what came before the peer closed), `send_endless_chunks(conn,
/// fill)` (a chunked body of the byte `fill` that never ends, after a head saying chunked) and
/// `event(text)` (a line on standard output, see waitForEvent). With a certificate and key every connection speaks TLS.
class RawPeerServer {
public:
    explicit RawPeerServer(const std::string& serveFunction, const std::string& certFile = {},
                           const std::string& keyFile = {});
    ~RawPeerServer();
    RawPeerServer(const RawPeerServer&) = delete;
    RawPeerServer& operator=(const RawPeerServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path = "/") const;
    /// Waits until the server reported the event text.
    bool waitForEvent(const std::string& text);

private:
    TempDir m_dir;
    int m_port = 0;
    bool m_tls = false;
    std::unique_ptr<ChildProcess> m_child;
};

} // namespace Vorn::Test
