/*
 * Implements a blocking loopback TCP client that keeps what it has received but not yet handed out
 * in m_buffered. The constructor connects or throws, and send loops until every byte has gone out.
 * readLine, readLineSlowly and readBytesSlowly all go through receiveSlowlyUntil, which polls and
 * receives pieces into m_buffered until a test over that buffer holds. The caller then cuts its
 * answer off the front and leaves any surplus for the next read, so bytes that arrive past a
 * line's end are kept between calls.
 */
#include "support/LineClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Vorn::Test {

LineClient::LineClient(int port, int receiveBuffer)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        throw std::runtime_error("line client cannot make a socket");
    }
    // The size is set before connect, so the small buffer governs the connection from its start; 0
    // or a negative value keeps the system's size.
    if (receiveBuffer > 0) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // The socket is closed here because a constructor that throws never runs the destructor.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(m_fd);
        throw std::runtime_error("line client cannot connect");
    }
}

LineClient::~LineClient()
{
    ::close(m_fd);
}

std::size_t LineClient::unreadBytes() const
{
    int waiting = 0;
    // FIONREAD counts the bytes queued in the socket; a failing ioctl counts as none, and the
    // answer is then only what m_buffered holds.
    if (::ioctl(m_fd, FIONREAD, &waiting) != 0) {
        waiting = 0;
    }
    return m_buffered.size() + static_cast<std::size_t>(std::max(waiting, 0));
}

void LineClient::shutdownNow()
{
    ::shutdown(m_fd, SHUT_RDWR);
}

void LineClient::shutdownSending()
{
    ::shutdown(m_fd, SHUT_WR);
}

bool LineClient::send(const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the test process; a partial send just moves `sent` on.
        const ssize_t count = ::send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

std::optional<std::string> LineClient::readLine(std::chrono::milliseconds timeout)
{
    // No pause and a chunk as large as the receive array, so each wait takes whatever has arrived
    // at once.
    return readLineSlowly(65536, std::chrono::milliseconds(0), timeout);
}

std::optional<std::string> LineClient::readLineSlowly(std::size_t chunk, std::chrono::milliseconds pause,
                                                      std::chrono::milliseconds timeout)
{
    // Each piece is searched once: a line of many megabytes is not searched again from its start.
    std::size_t searched = 0;
    std::size_t end = std::string::npos;
    // `end` keeps the LF's position for the cut below.
    const auto whole = [&] {
        end = m_buffered.find('\n', searched);
        searched = m_buffered.size();
        return end != std::string::npos;
    };
    if (!receiveSlowlyUntil(whole, chunk, pause, timeout)) {
        return std::nullopt;
    }
    // The LF is dropped but a CR before it stays: with "220 ok\r\nQUIT" buffered, the answer is
    // "220 ok\r" and "QUIT" remains for the next read.
    std::string line = m_buffered.substr(0, end);
    m_buffered.erase(0, end + 1);
    return line;
}

std::optional<std::string> LineClient::readBytesSlowly(std::size_t count, std::size_t chunk,
                                                       std::chrono::milliseconds pause,
                                                       std::chrono::milliseconds timeout)
{
    // A count of 0 holds at once, so it answers an empty string without touching the socket.
    if (!receiveSlowlyUntil([&] { return m_buffered.size() >= count; }, chunk, pause, timeout)) {
        return std::nullopt;
    }
    std::string bytes = m_buffered.substr(0, count);
    m_buffered.erase(0, count);
    return bytes;
}

bool LineClient::receiveSlowlyUntil(const std::function<bool()>& enough, std::size_t chunk,
                                    std::chrono::milliseconds pause, std::chrono::milliseconds timeout)
{
    // The deadline is fixed once and each poll waits only what is left of it, so many small pieces
    // still end at the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!enough()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{m_fd, POLLIN, 0};
        // A poll that times out or fails ends the read as a timeout, and any bytes received so far
        // stay buffered.
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char taken[65536];
        // At most `chunk` bytes, capped at the 64 KiB array, are taken per round, which is how a
        // slow reader is imitated.
        const ssize_t count = ::recv(m_fd, taken, std::min(chunk, sizeof taken), 0);
        // 0 is the server's orderly close and a negative count an error such as a reset.
        if (count <= 0) {
            return false;
        }
        m_buffered.append(taken, static_cast<std::size_t>(count));
        // The pause may end early on a hang-up; the loop still goes on, and recv keeps delivering
        // queued bytes until it returns 0.
        if (pause.count() > 0) {
            hungUpWithin(pause); // what the server sent before a hang-up is still read
        }
    }
    return true;
}

bool LineClient::hungUpWithin(std::chrono::milliseconds pace)
{
    // Only POLLRDHUP is asked for, so arriving data does not cut the wait short; POLLHUP and
    // POLLERR are reported whatever is asked, and a timeout returns 0, giving false after the full
    // pace.
    pollfd closed{m_fd, POLLRDHUP, 0};
    return ::poll(&closed, 1, static_cast<int>(pace.count())) > 0 &&
           (closed.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace Vorn::Test
