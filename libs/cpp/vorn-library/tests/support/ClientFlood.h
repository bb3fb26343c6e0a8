#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace Vorn::Test {

/// A flood of clients on 127.0.0.1, as many as a test asks for, all driven by one thread. Each
/// client either says nothing and reads what comes (`request` empty), or sends `request` over and
/// over as fast as the server takes it and reads nothing. With `reconnect`, a client the server
/// closes connects again at once, so the flood keeps its size however many the server closes.
/// With `once`, each client sends `request` (a batch of requests, say) a single time instead, then
/// neither sends nor reads. Every client has connected when the constructor returns.
class ClientFlood {
public:
    ClientFlood(int port, int count, std::string request = {}, bool reconnect = false, bool once = false);
    ~ClientFlood();
    ClientFlood(const ClientFlood&) = delete;
    ClientFlood& operator=(const ClientFlood&) = delete;

    /// Connections the server has closed (or reset) until now.
    int closed() const { return m_closed.load(); }

private:
    struct Client;
    void run();

    int m_port;
    int m_count;
    std::string m_requests; // the request repeated, sent a buffer at a time
    bool m_reconnect;
    bool m_once;
    std::atomic<int> m_closed{0};
    std::atomic<int> m_connected{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace Vorn::Test
