/*
 * Provides test clients that measure how quickly a loopback server serves a normal client while
 * other clients misbehave. A HostileClient connects like a remote peer and plays its steps on its
 * own thread. Each step may send text, wait for expected text, or open a data connection to a port
 * read from the reply. Afterwards it holds the connection without reading, optionally trickling
 * one byte at a time. timeToBeServed times one normal dialogue of greeting, command and reply,
 * capped at a limit. The measuring functions start a server for each row, load it with hostile
 * clients or a silent ClientFlood, time a normal client, and stop the server.
 */
#include "support/HostileClient.h"
#include "support/ClientFlood.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Vorn::Test {

namespace {

int connectLoopback(int port, bool likeANetworkPeer = false)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && likeANetworkPeer) {
        // Loopback's 64 KiB segments let the server's send buffer grow to megabytes, so a client that
        // never reads would block the server's sends only after it has worked through that much, as
        // fast as the machine allows; an Ethernet segment size and a small window, as a remote
        // client has, block them after a few kilobytes on any machine.
        const int segment = 1460;
        const int window = 4096;
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both a failed socket call and a failed connect give -1; in the second case the socket is
    // closed first.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Reads into `received` until it holds `text`; false when the peer closed, failed or `stop` was set.
bool readUntil(int fd, const std::string& text, std::string& received, const std::atomic<bool>& stop)
{
    while (received.find(text) == std::string::npos) {
        // stop is checked before each wait, and poll waits in 50 ms slices. A stop set by the
        // destructor is therefore seen within about that time.
        pollfd entry{fd, POLLIN, 0};
        if (stop) {
            return false;
        }
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            return false;
        }
        // received persists across steps. A later step's expect can match data that arrived
        // earlier, and openData searches all of it.
        received.append(buffer, static_cast<size_t>(count));
    }
    return true;
}

} // namespace

HostileClient::HostileClient(int port, std::vector<Step> steps, std::chrono::milliseconds trickle) : m_trickle(trickle)
{
    m_fd = connectLoopback(port, true);
    if (m_fd < 0) {
        throw std::runtime_error("hostile client cannot connect");
    }
    // The steps are moved into the lambda, so the thread owns its own copy.
    m_thread = std::thread([this, steps = std::move(steps)] { run(steps); });
}

HostileClient::~HostileClient()
{
    m_stop = true;
    // Ends a send blocked on a server that does not read.
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
    // m_data stays -1 when no step opened a data connection.
    if (m_data >= 0) {
        ::close(m_data);
    }
}

void HostileClient::run(const std::vector<Step>& steps)
{
    std::string received;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // This is set when the last step begins, before its send. The measuring code can therefore
        // count a client as having reached its last step even if that step then blocks.
        m_lastStepBegun = i + 1 == steps.size();
        if (step.openData) {
            // The data port follows the last "(|||" in everything received. stoi reads the digits
            // after those four characters and stops at the first non-digit, so "(|||40123|)" gives
            // 40123.
            const size_t at = received.rfind("(|||");
            if (at == std::string::npos) {
                return;
            }
            m_data = connectLoopback(std::stoi(received.substr(at + 4)));
        }
        if (!step.send.empty() &&
            ::send(m_fd, step.send.data(), step.send.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(step.send.size())) {
            return;
        }
        if (!step.expect.empty() && !readUntil(m_fd, step.expect, received, m_stop)) {
            return;
        }
    }
    m_holding = true;
    auto next = std::chrono::steady_clock::now() + m_trickle;
    while (!m_stop) {
        // Nothing is read: only the server's close is watched for.
        pollfd entry{m_fd, POLLRDHUP, 0};
        // Any reported event, whether POLLRDHUP, an error or a hang-up, means the server closed,
        // and the thread ends.
        if (::poll(&entry, 1, 50) > 0) {
            return;
        }
        if (m_trickle.count() > 0 && std::chrono::steady_clock::now() >= next) {
            // MSG_DONTWAIT keeps a full send buffer from blocking. On EAGAIN this byte is skipped,
            // but the schedule still moves forward.
            if (::send(m_fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                return;
            }
            // The period is added to the previous deadline rather than to now, so a late pass does
            // not slow the average rate.
            next += m_trickle;
        }
    }
}

int connectLikeANetworkPeer(int port)
{
    return connectLoopback(port, true);
}

std::chrono::milliseconds timeToBeServed(int port, const NormalDialogue& normal, std::chrono::milliseconds limit)
{
    const auto began = std::chrono::steady_clock::now();
    // The normal client uses a plain loopback connection, without the peer-like segment and window
    // sizes.
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return limit;
    }
    // The next whole line, or empty once the server closed or the limit passed.
    std::string received;
    const auto nextLine = [&] {
        for (;;) {
            const size_t end = received.find('\n');
            if (end != std::string::npos) {
                std::string line = received.substr(0, end + 1);
                received.erase(0, end + 1);
                return line;
            }
            // ceil rounds the remaining time up, so a remainder under a millisecond still polls
            // for 1 ms instead of giving up.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(began + limit - std::chrono::steady_clock::now());
            pollfd entry{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return std::string();
            }
            char buffer[512];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return std::string();
            }
            received.append(buffer, static_cast<size_t>(count));
        }
    };
    // The first line must start with the greeting before the command is sent. A short or failed
    // send counts as not served.
    bool served = nextLine().rfind(normal.greeting, 0) == 0 &&
                  ::send(fd, normal.command.data(), normal.command.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(normal.command.size());
    if (served) {
        std::string line = nextLine();
        // Lines of a multi-line reply come before its last.
        while (line.size() > 3 && line[3] == '-') {
            line = nextLine();
        }
        served = line.rfind(normal.reply, 0) == 0;
    }
    ::close(fd);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // A client that was not served counts as waiting at least the limit. For example, a failure
    // after 2 ms is reported as 20000 ms.
    return served ? waited : std::max(waited, limit);
}

std::vector<std::chrono::milliseconds> servedTimesBehindHostileClients(const std::vector<HostileRow>& rows, int workers,
                                                                       const std::function<int()>& start,
                                                                       const std::function<void()>& stop,
                                                                       const NormalDialogue& normal)
{
    constexpr std::chrono::seconds kLimit{20};
    std::vector<std::chrono::milliseconds> times;
    for (const HostileRow& row : rows) {
        const int port = start();
        {
            std::vector<std::unique_ptr<HostileClient>> clients;
            // Twice as many hostile clients as workers are started. The wait below needs at least
            // workers of them to have begun their last step.
            for (int i = 0; i < 2 * workers; ++i) {
                clients.push_back(std::make_unique<HostileClient>(port, row.steps, row.trickle));
            }
            const bool served = waitFor(
                [&] {
                    int begun = 0;
                    for (const auto& client : clients) {
                        begun += client->lastStepBegun() ? 1 : 0;
                    }
                    return begun >= workers;
                },
                kLimit);
            if (!served) {
                throw std::runtime_error(std::string("the hostile clients were not served: ") + row.name);
            }
            // The normal client is timed while all hostile clients are still connected.
            times.push_back(timeToBeServed(port, normal, kLimit));
            std::cout << "[ measured ] " << row.name << ": a normal client was served after " << times.back().count()
                      << " ms" << std::endl;
            // stop runs inside the scope, so the server stops before the hostile clients are
            // destroyed.
            stop();
        }
    }
    return times;
}

std::vector<FloodTime> servedTimesBesideSilentFloods(const std::function<int()>& start,
                                                     const std::function<void()>& stop, const NormalDialogue& normal)
{
    struct Flood {
        const char* name;
        int clients;
        bool reconnect;
    };
    constexpr std::chrono::seconds kLimit{20};
    std::vector<FloodTime> times;
    for (const Flood& row :
         {Flood{"a thousand connected once", 1000, false}, Flood{"two thousand connecting again", 2000, true}}) {
        const int port = start();
        {
            // An empty request makes each client silent, reading only. The constructor returns
            // once every client has connected.
            const ClientFlood flood(port, row.clients, {}, row.reconnect);
            times.push_back({row.name, timeToBeServed(port, normal, kLimit)});
            std::cout << "[ measured ] " << row.name << ": a normal client was served after "
                      << times.back().served.count() << " ms (" << flood.closed() << " of the flood closed)"
                      << std::endl;
        }
        // Unlike the hostile rows, here the flood is destroyed before the server is stopped.
        stop();
    }
    return times;
}

} // namespace Vorn::Test
