#pragma once

#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IPC/Connection.h>

namespace Vorn::IPC {

/// The writing end of a channel. Destroying it ends the data: the reader gets what is left and then 0.
class VORN_API OutputStream : public Connection, public IO::AbstractStream {
public:
    OutputStream(std::function<void(int64_t)>&& handOff, std::shared_ptr<Tasks::IManager> engine,
                 const std::string& taskReference, const std::string& queue)
        : Connection(std::move(handOff), std::move(engine), taskReference, queue)
    {
    }
    explicit OutputStream(int64_t offset) : Connection(offset) {}
    ~OutputStream() override;

    /// Writes all bytes, waiting for space. Throws GenericException
    /// "SharedReadWriteBuffer::write canceled" on a cancelled channel.
    uint64_t write(const void* data, uint64_t size) override;
    void flush() override {}
};

} // namespace Vorn::IPC
