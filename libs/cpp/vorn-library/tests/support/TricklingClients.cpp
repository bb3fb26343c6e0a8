#include "support/TricklingClients.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Vorn::Test {

TricklingClients::TricklingClients(int port, int count, const std::string& opening, std::chrono::milliseconds interval)
    : m_interval(interval)
{
    for (int i = 0; i < count; ++i) {
        Client client;
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        // A failed socket, a failed connect or a short send of the opening closes every socket
        // made so far and throws, before any thread starts.
        if (client.fd < 0 || ::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (!opening.empty() &&
             ::send(client.fd, opening.data(), opening.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening.size()))) {
            if (client.fd >= 0) {
                ::close(client.fd);
            }
            for (const Client& c : m_clients) {
                ::close(c.fd);
            }
            throw std::runtime_error("trickling client cannot connect");
        }
        m_clients.push_back(client);
    }
    // The thread starts only once every client is connected, so its first pass sees the full list.
    m_thread = std::thread([this] { run(); });
}

TricklingClients::~TricklingClients()
{
    m_stop = true;
    // m_stop is read once per loop, so the join can wait for the current poll to end: up to one
    // interval, or 50 ms for idle clients.
    m_thread.join();
    for (const Client& client : m_clients) {
        ::close(client.fd);
    }
}

int TricklingClients::closed()
{
    std::lock_guard lock(m_clientsMutex);
    int count = 0;
    for (const Client& client : m_clients) {
        count += client.closed ? 1 : 0;
    }
    return count;
}

std::string TricklingClients::received(int index)
{
    std::lock_guard lock(m_clientsMutex);
    return m_clients.at(static_cast<size_t>(index)).received;
}

void TricklingClients::run()
{
    constexpr std::chrono::milliseconds kIdlePoll{50};
    auto nextByte = std::chrono::steady_clock::now() + m_interval;
    while (!m_stop) {
        std::vector<pollfd> open;
        {
            std::lock_guard lock(m_clientsMutex);
            for (const Client& client : m_clients) {
                if (!client.closed) {
                    open.push_back({client.fd, POLLIN, 0});
                }
            }
        }
        // The poll paces the bytes and wakes early for what the server sends.
        const auto untilByte =
            std::chrono::ceil<std::chrono::milliseconds>(nextByte - std::chrono::steady_clock::now());
        // With a zero interval the thread only reads, waking every 50 ms to see the stop flag.
        // Otherwise it waits until the next byte is due, and not at all when that time has passed.
        const auto wait = m_interval.count() > 0 ? std::max(untilByte, std::chrono::milliseconds(0)) : kIdlePoll;
        ::poll(open.data(), open.size(), static_cast<int>(wait.count()));
        const bool byteDue = m_interval.count() > 0 && std::chrono::steady_clock::now() >= nextByte;
        std::lock_guard lock(m_clientsMutex);
        for (Client& client : m_clients) {
            if (client.closed) {
                continue;
            }
            char buffer[512];
            for (;;) {
                const ssize_t count = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count > 0) {
                    client.received.append(buffer, static_cast<size_t>(count));
                    continue;
                }
                // A return of zero means the server closed the connection. Any error other than
                // EAGAIN, such as a reset, closes the client too.
                if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    client.closed = true;
                }
                break;
            }
            // A full send buffer (EAGAIN) keeps the client open, but that round's byte is not
            // sent.
            if (!client.closed && byteDue && ::send(client.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                client.closed = true;
            }
        }
        if (byteDue) {
            // The due time moves by a fixed step, not from the current time. If a round runs 250
            // ms late with a 100 ms interval, the next rounds are due at once until the schedule
            // catches up.
            nextByte += m_interval;
        }
    }
}

} // namespace Vorn::Test
