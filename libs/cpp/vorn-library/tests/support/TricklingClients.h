#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vorn::Test {

/// Hostile clients of a text protocol on 127.0.0.1, each holding a worker of the server as long
/// as it is let: each connects, sends `opening` at once, then one byte ('x') every `interval` and
/// never a line end, or nothing more when the interval is zero (an idle client), until the server
/// closes it. Connected when the constructor returns; one thread paces them all and keeps what
/// each received.
class TricklingClients {
public:
    TricklingClients(int port, int count, const std::string& opening, std::chrono::milliseconds interval);
    ~TricklingClients();
    TricklingClients(const TricklingClients&) = delete;
    TricklingClients& operator=(const TricklingClients&) = delete;

    /// How many of them the server has closed (or reset).
    int closed();
    /// What client `index` received until now.
    std::string received(int index);

private:
    struct Client {
        int fd = -1;
        bool closed = false;
        std::string received;
    };

    void run();

    std::chrono::milliseconds m_interval;
    std::mutex m_clientsMutex;
    std::vector<Client> m_clients;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace Vorn::Test
