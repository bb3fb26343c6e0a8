#pragma once

#include <string>
#include <string_view>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IO/FutureIO.h>
#include <Vorn/IO/LocalSocket.h>

namespace Vorn::IO {

/// The server end of a named pipe for one client: an AF_UNIX stream socket in the process's
/// private pipe folder (RuntimeDir::pipes(): checked with the first pipe, again when a pipe
/// cannot be made in it). The socket's name is the given name with a random suffix, so two pipes
/// never share a path and nobody can guess it; name() is the full path a client opens. A name
/// too long for a socket path is cut at its end, so the path still starts with the name's
/// beginning.
///
/// The first read, write or flush accepts the waiting client (blocking until one comes). A
/// client running under another user is closed and the operation throws Win32Exception 5; the
/// pipe then still waits for its client. Once a client is accepted the listening socket is
/// closed, so every further client is refused (231). Reads return 0 at the end of the data;
/// writes never raise SIGPIPE. Capabilities: Read | Write.
class VORN_API NamedPipeServerStream : public AbstractStream {
public:
    explicit NamedPipeServerStream(std::string_view name);
    NamedPipeServerStream(const NamedPipeServerStream&) = delete;
    NamedPipeServerStream& operator=(const NamedPipeServerStream&) = delete;
    ~NamedPipeServerStream() override;

    const std::string& name() const { return m_name; }
    /// The connection's descriptor once a client is accepted, the listening one before.
    int handle() const { return m_connection.valid() ? m_connection.fd() : m_listener; }
    /// Ready when a client is waiting to be accepted; wait on it with an event loop.
    FutureIO waitForConnectionAsync();
    /// Accepts the client (blocking until one comes), as the first read, write or flush does:
    /// throws Win32Exception 5 for a stranger, and the pipe still waits for its client.
    void waitForConnection() { accept(); }

    int capabilities() const override { return StreamCapability::Read | StreamCapability::Write; }
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t write(const void* data, uint64_t size) override;
    void flush() override;

private:
    void accept();
    void close();

    std::string m_name;
    int m_listener = -1;
    LocalSocket m_connection;
};

} // namespace Vorn::IO
