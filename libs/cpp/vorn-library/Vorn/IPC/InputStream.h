#pragma once

#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IPC/Connection.h>

namespace Vorn::IPC {

/// The reading end of a channel.
class VORN_API InputStream : public Connection, public IO::AbstractStream {
public:
    InputStream(std::function<void(int64_t)>&& handOff, std::shared_ptr<Tasks::IManager> engine,
                const std::string& taskReference, const std::string& queue)
        : Connection(std::move(handOff), std::move(engine), taskReference, queue)
    {
    }
    explicit InputStream(int64_t offset) : Connection(offset) {}
    ~InputStream() override;

    /// Reads `size` bytes, fewer only when the writer has closed the channel (0 at the end).
    /// Throws GenericException "SharedReadWriteBuffer::read canceled" on a cancelled channel.
    uint64_t read(void* buffer, uint64_t size) override;
    bool eof() override;
    int64_t getPosition() override { return static_cast<int64_t>(m_total); }

private:
    uint64_t m_total = 0;
};

} // namespace Vorn::IPC
