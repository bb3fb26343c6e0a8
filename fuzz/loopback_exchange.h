#pragma once

// One client connection of a fuzz target that drives a real server on 127.0.0.1: the input is
// what the client sends, then it ends its sending and reads until the server closes.

#include <arpa/inet.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace FuzzSupport {

/// False when the server neither closed nor could be reached within `limit`: a connection it
/// holds on to.
inline bool exchange(int port, const uint8_t* data, size_t size, std::chrono::seconds limit = std::chrono::seconds(10))
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break; // the server stopped reading: it refused the input
        }
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    char buffer[4096];
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        ended = ::recv(fd, buffer, sizeof buffer, 0) <= 0;
    }
    ::close(fd);
    return ended;
}

} // namespace FuzzSupport
