#pragma once

// Real HTTP peers on loopback for the client tests: a scripted python3 server, nginx and tinyproxy,
// each a private instance on a free port in a temporary folder.

#include <memory>
#include <string>
#include <support/TestSupport.h>
#include <vector>
#include <Vorn/Variant.h>

namespace Vorn::Test {

/// A python3 http.server (HTTP/1.1, keep-alive) answering from a script:
/// {"routes": {"/path": [response, ...]}} where a response is {"status", "headers", "body",
/// "close": body framed by the end of the connection, "drop": connection closed after the answer
/// although it was kept alive, "hangup": connection closed without an answer}; the last response of a route repeats;
/// "*" serves every other path; without a route the answer is 200 with the request as JSON
/// {"method","path","headers","body"}. Every request is recorded with its connection number.
class ScriptedHttpServer {
public:
    explicit ScriptedHttpServer(const std::string& scriptJson = R"({"routes":{}})", bool tls = false,
                                const std::string& certFile = {}, const std::string& keyFile = {});
    ~ScriptedHttpServer();
    int port() const { return m_port; }
    std::string url(const std::string& path = "/") const;
    /// The requests seen so far: {"conn","method","path","headers","body"}.
    std::vector<Vorn::Variant> requests();
    /// Waits until at least `count` requests were recorded.
    std::vector<Vorn::Variant> waitForRequests(size_t count);
    /// Waits until the server has closed connection number `connection` after a "drop" answer.
    bool waitForDropped(int connection);

private:
    TempDir m_dir;
    int m_port = 0;
    bool m_tls = false;
    std::unique_ptr<ChildProcess> m_child;
};

/// nginx with the locations a test passes as configuration text (inside the server block).
class NginxServer {
public:
    explicit NginxServer(const std::string& locations);
    ~NginxServer();
    int port() const { return m_port; }

private:
    TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_child;
};

/// tinyproxy on loopback, optionally demanding Basic credentials.
class TinyProxy {
public:
    TinyProxy(const std::string& user = {}, const std::string& password = {});
    ~TinyProxy();
    int port() const { return m_port; }

private:
    TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_child;
};

/// Waits until a TCP port on 127.0.0.1 accepts connections.
bool waitForListening(int port);

} // namespace Vorn::Test
