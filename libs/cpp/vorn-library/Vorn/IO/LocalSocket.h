#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::IO {

/// One connected AF_UNIX stream socket as a pipe end: blocking reads and writes that report
/// the ends of data and failures with the pipe's Windows codes, and never raise SIGPIPE.
class VORN_API LocalSocket {
public:
    LocalSocket() = default;
    explicit LocalSocket(int fd) : m_fd(fd) {}
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;
    LocalSocket(LocalSocket&& other) noexcept : m_fd(other.release()) {}
    LocalSocket& operator=(LocalSocket&& other) noexcept;
    ~LocalSocket() { close(); }

    int fd() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    /// Shuts both directions down and closes the descriptor.
    void close();

    /// Up to `size` bytes; 0 at the end of data and when the peer reset or left the connection.
    uint64_t read(void* buffer, uint64_t size);
    /// Sends the bytes (MSG_NOSIGNAL). A closed peer throws Win32Exception 109 (EPIPE) or 233
    /// (ECONNRESET).
    uint64_t write(const void* data, uint64_t size);
    /// Waits in 10 ms steps until the peer has read everything written.
    void flush();
    /// Throws Win32Exception 5 unless the peer runs under the effective user of this process.
    void requireOwnUser() const;

    /// sockaddr_un's path limit, without the terminating NUL.
    static constexpr size_t maxPathLength = 107;

private:
    int m_fd = -1;
};

} // namespace Vorn::IO
