#pragma once

#include <string>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::IO {

/// An anonymous pipe whose ends are handed to a child process through the Spawner (which
/// duplicates an end into the child); this process's descriptors stay close-on-exec. Reads block
/// until data comes; the end of the data throws Win32Exception 109, as the other end's close
/// does on the reading side. Writes to a pipe without a reader throw 109 and never raise
/// SIGPIPE. Capabilities: Read | Write | Peek.
class VORN_API AnonymousPipeServerStream : public AbstractStream {
public:
    /// `inheritable` marks the ends as meant for a child; it is kept for the caller to ask.
    explicit AnonymousPipeServerStream(bool inheritable = true);
    AnonymousPipeServerStream(const AnonymousPipeServerStream&) = delete;
    AnonymousPipeServerStream& operator=(const AnonymousPipeServerStream&) = delete;
    ~AnonymousPipeServerStream() override;

    int readHandle() const { return m_read; }
    int writeHandle() const { return m_write; }
    bool inheritable() const { return m_inheritable; }
    /// Close one end; later calls do nothing.
    void closeReadHandle();
    void closeWriteHandle();

    int capabilities() const override
    {
        return StreamCapability::Read | StreamCapability::Write | StreamCapability::Peek;
    }
    uint64_t read(void* buffer, uint64_t size) override;
    /// Copies up to `size` waiting bytes without removing them; 0 at once when none wait.
    uint64_t peek(void* buffer, uint64_t size) override;
    /// The bytes waiting to be read.
    uint64_t peekSize();
    uint64_t write(const void* data, uint64_t size) override;
    /// Waits until the reader has taken everything written.
    void flush() override;

private:
    int m_read = -1;
    int m_write = -1;
    bool m_inheritable;
    /// Bytes a peek took out of the pipe; reads serve them first.
    std::string m_peeked;
};

} // namespace Vorn::IO
