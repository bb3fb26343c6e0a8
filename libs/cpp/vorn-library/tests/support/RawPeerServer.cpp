/*
 * Runs a python3 TCP server on loopback as a child process. The fixed script and the test's serve
 * source are written to a temp folder; the script execs that source, binds a free port and prints
 * READY before it accepts. Each connection then runs serve on a daemon thread. Tests use the port
 * once the constructor has seen READY.
 */
#include "RawPeerServer.h"

#include <gtest/gtest.h>

namespace Vorn::Test {

namespace {

// Arguments are port, serve.py path, then certificate and key. serve.py runs before binding, so an
// error in it ends the process before READY. Exceptions from serve are swallowed.
const char* const kRawServerScript = R"PY(
import socket, sys, threading, time

def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data

def send_endless_chunks(conn, fill):
    # 64 KiB chunks of the byte `fill` for 512 MiB, never the last chunk: endless for any client.
    chunk = b"10000\r\n" + fill * 65536 + b"\r\n"
    for _ in range(8192):
        conn.sendall(chunk)

def event(text):
    sys.stdout.write("EVENT " + text + "\n")
    sys.stdout.flush()

exec(open(sys.argv[2]).read())

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(16)
context = None
if len(sys.argv) > 4:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])

def run(conn):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        conn.settimeout(60)
        serve(conn)
    except Exception:
        pass
    finally:
        conn.close()

print("READY", flush=True)
while True:
    accepted, _ = listener.accept()
    threading.Thread(target=run, args=(accepted,), daemon=True).start()
)PY";

} // namespace

RawPeerServer::RawPeerServer(const std::string& serveFunction, const std::string& certFile, const std::string& keyFile)
    : m_tls(!certFile.empty())
{
    writeFile(m_dir / "server.py", kRawServerScript);
    writeFile(m_dir / "serve.py", serveFunction);
    m_port = freeTcpPort();
    std::vector<std::string> argv = {"/usr/bin/python3", (m_dir / "server.py").string(), std::to_string(m_port),
                                     (m_dir / "serve.py").string()};
    // Only certFile decides TLS: six arguments make len(sys.argv) > 4 in the script, which loads
    // the pair.
    if (m_tls) {
        argv.push_back(certFile);
        argv.push_back(keyFile);
    }
    m_child = std::make_unique<ChildProcess>(argv);
    // Records a non-fatal failure; construction continues.
    if (!m_child->waitForOutput("READY")) {
        ADD_FAILURE() << "python3 raw server did not start: " << m_child->out();
    }
}

RawPeerServer::~RawPeerServer() = default;

std::string RawPeerServer::url(const std::string& path) const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

bool RawPeerServer::waitForEvent(const std::string& text)
{
    // The newline keeps "done" from matching "EVENT done2".
    return m_child->waitForOutput("EVENT " + text + "\n");
}

} // namespace Vorn::Test
