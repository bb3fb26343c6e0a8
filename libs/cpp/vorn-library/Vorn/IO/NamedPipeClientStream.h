#pragma once

#include <string_view>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IO/LocalSocket.h>

namespace Vorn::IO {

/// The client end of a named pipe: connects to the full path a NamedPipeServerStream named, in
/// one attempt without waiting. A path outside this user's pipe folder, or a server running
/// under another user, throws Win32Exception 5; a missing pipe 2; a pipe that has its client
/// already 231. Reads return 0 at the end of the data and when the server has gone; writes
/// never raise SIGPIPE. Capabilities: Read | Write.
class VORN_API NamedPipeClientStream : public AbstractStream {
public:
    explicit NamedPipeClientStream(std::string_view path);
    ~NamedPipeClientStream() override;

    int handle() const { return m_socket.fd(); }
    int capabilities() const override { return StreamCapability::Read | StreamCapability::Write; }
    uint64_t read(void* buffer, uint64_t size) override { return m_socket.read(buffer, size); }
    uint64_t write(const void* data, uint64_t size) override { return m_socket.write(data, size); }
    void flush() override { m_socket.flush(); }

private:
    LocalSocket m_socket;
};

} // namespace Vorn::IO
