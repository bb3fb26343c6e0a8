#pragma once

// What the fuzz targets that drive a real server on 127.0.0.1 share: the server's task engine
// and the client side of one connection (connect, send, read until the server closes).

#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Net/TcpServer/Options.h>
#include <Vorn/Tasks/Manager.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace FuzzSupport {

/// A started task engine with a silent log, for a server that lives for the whole run.
struct Engine {
    std::shared_ptr<Vorn::Log::ILog> log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);

    Engine() { engine->start(); }

    /// The queues a TCP server is told to accept on ("accept") and serve its connections on ("connections").
    void addServerQueues()
    {
        engine->addQueue("accept", 1);
        engine->addQueue("connections", 4);
    }

    /// Settings of a TCP server named `name` on those queues, on 127.0.0.1 only, with a short
    /// timeout so that a silent client does not hold a worker long.
    static Vorn::Net::TcpServer::Options tcpOptions(const char* name)
    {
        Vorn::Net::TcpServer::Options tcp;
        tcp.name = name;
        tcp.acceptQueue = "accept";
        tcp.connectionQueue = "connections";
        tcp.localhostOnly = true;
        tcp.timeout = std::chrono::milliseconds(1000);
        return tcp;
    }
};

/// Removes `path` and all it holds when the run ends: the servers are never torn down, so what
/// they made on disk is removed at exit.
inline void removeAtExit(std::filesystem::path path)
{
    static std::vector<std::filesystem::path> paths;
    if (paths.empty()) {
        std::atexit([] {
            for (const auto& each : paths) {
                std::error_code ignored;
                std::filesystem::remove_all(each, ignored);
            }
        });
    }
    paths.push_back(std::move(path));
}

/// A port on 127.0.0.1 that nothing listens on just now.
inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

/// A connected socket to 127.0.0.1:`port`, or -1.
inline int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Sends all of `bytes`, or as much as the server reads before it stops: then it refused them.
inline void sendAll(int fd, std::string_view bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

/// Reads until the server closes; false when it does not within `limit`.
inline bool drainUntilClosed(int fd, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
    return false;
}

/// One connection: the input, then the end of sending, then reading until the server closes.
/// False when the server neither closed nor could be reached within `limit`: a connection it
/// holds on to.
inline bool exchange(int port, const uint8_t* data, size_t size, std::chrono::seconds limit = std::chrono::seconds(10))
{
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    sendAll(fd, std::string_view(reinterpret_cast<const char*>(data), size));
    ::shutdown(fd, SHUT_WR);
    const bool ended = drainUntilClosed(fd, limit);
    ::close(fd);
    return ended;
}

/// `exchange`, and the end of the run where the server held on to the connection.
inline void exchangeOrAbort(int port, const uint8_t* data, size_t size,
                            std::chrono::seconds limit = std::chrono::seconds(10))
{
    if (!exchange(port, data, size, limit)) {
        std::abort();
    }
}

/// As `exchange`, for a server that answers while the input goes out: what it sends is read
/// meanwhile (so neither side blocks) and collected in `received`.
inline bool exchangeCollecting(int port, const uint8_t* data, size_t size, std::string& received,
                               std::chrono::seconds limit = std::chrono::seconds(20))
{
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    if (size == 0) {
        ::shutdown(fd, SHUT_WR);
    }
    size_t sent = 0;
    bool ended = false;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        if (waiting.revents & POLLOUT) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                if (sent == size) {
                    ::shutdown(fd, SHUT_WR);
                }
            }
        }
        if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ended = true;
            }
        }
    }
    ::close(fd);
    return ended;
}

} // namespace FuzzSupport
