#pragma once

// A blocking WebSocket client for the broker tests; Beast stays in its source file.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace VornPlatform::Messaging::Broker::Test {

class WsClient {
public:
    /// Connects and upgrades; throws when the server refuses. `origin` is sent when not empty. A
    /// `receiveBuffer` other than 0 bounds the socket's receive buffer (and so the window the server
    /// sees), as a client across a network has one: what it has not read stays with the server.
    WsClient(const std::string& host, int port, const std::string& origin = {}, int receiveBuffer = 0);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void sendText(const std::string& text);
    void sendBinary(const std::string& data);
    /// The next message, or empty when none arrives in time or the connection ended.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Whether the server ended the connection (a read fails at once).
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// A plain HTTP GET on the port: the status line's code.
    static int httpStatus(const std::string& host, int port, const std::string& target);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace VornPlatform::Messaging::Broker::Test
