#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Vorn::Test {

/// A client of a text protocol (FTP, SMTP) on 127.0.0.1 that holds a worker of the server as long
/// as it is let. On a thread of its own it runs its steps: each sends its text and then reads until
/// what it received holds the expected text; a step may first open a data connection to the port
/// of the last "(|||port|)" reply and keep it, silent. Then it holds: it sends one byte ('x') every
/// `trickle` (or nothing when zero) and reads nothing more, until the server closes it or the object
/// ends. A step that sends more than the server reads blocks there, which is what a client that
/// never reads does.
class HostileClient {
public:
    struct Step {
        std::string send;
        std::string expect; ///< empty: nothing is read
        bool openData = false;
    };

    HostileClient(int port, std::vector<Step> steps, std::chrono::milliseconds trickle = std::chrono::milliseconds(0));
    ~HostileClient();
    HostileClient(const HostileClient&) = delete;
    HostileClient& operator=(const HostileClient&) = delete;

    /// Whether it has run all its steps (a step that blocks sending never completes).
    bool holding() const { return m_holding; }
    /// Whether its last step has begun: the server has answered every earlier one.
    bool lastStepBegun() const { return m_lastStepBegun; }

private:
    void run(const std::vector<Step>& steps);

    int m_fd = -1;
    int m_data = -1;
    std::chrono::milliseconds m_trickle;
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_lastStepBegun{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// A connection to 127.0.0.1:port (-1 when refused) with an Ethernet segment size and a 4 KiB
/// window, as a remote client has: when it stops reading, the server's sends to it block after a
/// few kilobytes instead of filling megabytes of loopback buffers first.
int connectLikeANetworkPeer(int port);

/// What a normal client of a protocol that greets first does: it reads the greeting (a line starting
/// with `greeting`), sends `command` at once and reads the reply (a line starting with `reply`).
struct NormalDialogue {
    std::string greeting;
    std::string command;
    std::string reply;
};

/// Connects to 127.0.0.1:port as `normal` and returns how long it took to be answered; `limit` (or
/// more) when it was not within that time.
std::chrono::milliseconds timeToBeServed(int port, const NormalDialogue& normal, std::chrono::milliseconds limit);

/// One kind of hostile client of a table.
struct HostileRow {
    const char* name;
    std::vector<HostileClient::Step> steps;
    std::chrono::milliseconds trickle{0};
};

/// For each row: `start` starts the server (its connections on `workers` workers) and returns its
/// port; twice as many hostile clients of the row as workers come, and once `workers` of them have
/// begun their last step, a normal client measures timeToBeServed (printed); `stop` then stops the
/// server. Returns the times by row.
std::vector<std::chrono::milliseconds> servedTimesBehindHostileClients(const std::vector<HostileRow>& rows, int workers,
                                                                       const std::function<int()>& start,
                                                                       const std::function<void()>& stop,
                                                                       const NormalDialogue& normal);

/// A silent flood a server that greets first is tried with, and how long a normal client then
/// took to be served.
struct FloodTime {
    const char* flood;
    std::chrono::milliseconds served;
};

/// Floods of clients that say nothing, at the TCP server's limit of a thousand waiting: one that
/// fills the waiting list once, and one twice its size whose clients connect again whenever the
/// server closes them (ClientFlood). For each: `start` starts the server and returns its port; the
/// flood connects, then a normal client measures timeToBeServed (printed); `stop` then stops the
/// server.
std::vector<FloodTime> servedTimesBesideSilentFloods(const std::function<int()>& start,
                                                     const std::function<void()>& stop, const NormalDialogue& normal);

} // namespace Vorn::Test
