#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace Vorn::Test {

/// A plain blocking TCP client of a line protocol on 127.0.0.1, for tests that drive many clients
/// from threads of their own. Not thread-safe; one per thread.
class LineClient {
public:
    /// Connects; `receiveBuffer` (bytes, 0: the system's) shrinks what the client takes in before
    /// its reader reads, so a client that does not read blocks the server's sends early.
    explicit LineClient(int port, int receiveBuffer = 0);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    /// Sends all of `text`; false when the server closed or reset the connection.
    bool send(const std::string& text);
    /// The next line without its LF; empty once the server closed or reset the connection, or after
    /// `timeout` without one.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// A slow client's pause between two sends or reads: waits `pace`, or less when the server closes
    /// or resets the connection meanwhile (true then), so a cut client is not paced on.
    bool hungUpWithin(std::chrono::milliseconds pace);
    /// readLine as a client that reads, but slowly: at most `chunk` bytes at a time, `pause` apart.
    std::optional<std::string> readLineSlowly(std::size_t chunk, std::chrono::milliseconds pause,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// The next `count` bytes, read as readLineSlowly reads; empty as readLineSlowly's is.
    std::optional<std::string> readBytesSlowly(std::size_t count, std::size_t chunk, std::chrono::milliseconds pause,
                                               std::chrono::milliseconds timeout);
    /// Bytes the server sent that the client has not read yet (what it buffered, and what waits in
    /// its socket), without reading any: a client that does not read sees its reply come.
    std::size_t unreadBytes() const;
    /// Ends both directions at once: a send blocked on another thread returns.
    void shutdownNow();
    /// Ends its sending only (a half-close): it still reads what comes.
    void shutdownSending();

private:
    /// Receives `chunk` bytes at a time, `pause` apart, until `enough`; false when the server closed
    /// or reset the connection first, or `timeout` passed.
    bool receiveSlowlyUntil(const std::function<bool()>& enough, std::size_t chunk, std::chrono::milliseconds pause,
                            std::chrono::milliseconds timeout);

    int m_fd = -1;
    std::string m_buffered;
};

} // namespace Vorn::Test
