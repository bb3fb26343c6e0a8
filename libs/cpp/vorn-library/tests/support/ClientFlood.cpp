/*
 * Runs all of a ClientFlood's clients from one thread, over non-blocking loopback sockets polled
 * together. The constructor builds the send buffer, starts run, and blocks until every client
 * counts as connected. If waitFor gives up, it stops the thread and throws. Each pass, run
 * rebuilds a pollfd list that matches the clients index for index from their state. It counts
 * connects and closes in atomics that the test thread reads. The destructor sets m_stop and joins,
 * and run closes the remaining sockets as it leaves.
 */
#include "support/ClientFlood.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Vorn::Test {

namespace {

// The repeated request is grown to at least this many bytes, so a single send can hand over up to
// 64 KiB.
constexpr std::size_t kRequestBuffer = 64 * 1024;

/// A non-blocking socket whose connect to 127.0.0.1:port is under way (or done); -1 on failure.
int startConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally fails with EINPROGRESS. Its result is read later through
    // SO_ERROR, once poll reports the socket writable.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

struct ClientFlood::Client {
    int fd = -1;
    bool connecting = true;
    std::size_t offset = 0; // into m_requests: the buffer holds whole requests, so it wraps at one's start
    bool sentAll = false;   // sending once: the whole batch is out
};

ClientFlood::ClientFlood(int port, int count, std::string request, bool reconnect, bool once)
    : m_port(port), m_count(count), m_reconnect(reconnect), m_once(once)
{
    // A once-only batch is kept as given. Otherwise the request is appended until the buffer
    // reaches kRequestBuffer. For example, a 1000-byte request is held 66 times (66000 bytes), so
    // the buffer always holds whole requests.
    if (once) {
        m_requests = request;
    }
    while (!once && !request.empty() && m_requests.size() < kRequestBuffer) {
        m_requests += request;
    }
    m_thread = std::thread([this] { run(); });
    // Only successful connects raise m_connected. If any connect fails without reconnect, the
    // count never reaches m_count and the constructor throws.
    if (!waitFor([this] { return m_connected.load() >= m_count; })) {
        m_stop = true;
        m_thread.join();
        throw std::runtime_error("the flood's clients cannot connect");
    }
}

ClientFlood::~ClientFlood()
{
    m_stop = true;
    m_thread.join();
}

void ClientFlood::run()
{
    std::vector<Client> clients(static_cast<std::size_t>(m_count));
    for (Client& client : clients) {
        client.fd = startConnect(m_port);
    }
    const auto ended = [&](Client& client) {
        ::close(client.fd);
        ++m_closed;
        // The client is reset to a fresh one. Without reconnect its fd stays -1, which poll
        // ignores, and the loop below skips it.
        client = Client{};
        if (m_reconnect) {
            client.fd = startConnect(m_port);
        }
    };
    std::vector<pollfd> entries;
    while (!m_stop) {
        entries.clear();
        for (const Client& client : clients) {
            // A silent client waits for input. A sending client waits for room to send until its
            // once-only batch is out. A connecting client waits only for writability, which marks
            // the end of its connect. POLLRDHUP is added after connecting, to notice the server's
            // close.
            const short sending = m_requests.empty() ? POLLIN : client.sentAll ? 0 : POLLOUT;
            entries.push_back({client.fd, static_cast<short>(client.connecting ? POLLOUT : sending | POLLRDHUP), 0});
        }
        ::poll(entries.data(), entries.size(), 50);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            const short events = entries[i].revents;
            if (client.fd < 0 || events == 0) {
                continue;
            }
            if (client.connecting) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    ended(client);
                    continue;
                }
                client.connecting = false;
                ++m_connected;
                continue;
            }
            if ((events & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
                ended(client);
                continue;
            }
            if (m_requests.empty()) {
                char buffer[4096];
                ssize_t count = 0;
                // Drains everything available. The loop ends on 0, meaning closed, or on -1, where
                // EAGAIN only means there is nothing more for now.
                while ((count = ::recv(client.fd, buffer, sizeof buffer, 0)) > 0) {
                }
                if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ended(client);
                }
                continue;
            }
            const ssize_t sent =
                ::send(client.fd, m_requests.data() + client.offset, m_requests.size() - client.offset, MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ended(client);
            } else if (sent > 0) {
                // The offset wraps to 0 at the end of the buffer. For example, with 66000 bytes,
                // offset 65000 and 1000 bytes sent, it returns to 0, so the next send begins with
                // a whole request.
                client.offset = (client.offset + static_cast<std::size_t>(sent)) % m_requests.size();
                // With once, wrapping to 0 means the whole batch is out. From then on the client
                // is polled only for hang-ups.
                client.sentAll = m_once && client.offset == 0;
            }
        }
    }
    for (const Client& client : clients) {
        if (client.fd >= 0) {
            ::close(client.fd);
        }
    }
}

} // namespace Vorn::Test
