#pragma once

#include <Vorn/Async/WaitHandle.h>
#include <Vorn/Export.h>

namespace Vorn::IO {

/// A pending pipe operation an event loop can wait on: the descriptor (not owned) becomes
/// ready when the operation can complete, for a named-pipe server when a client is waiting to
/// be accepted. Moved, not copied; a moved-from object waits on nothing (fd -1).
class VORN_API FutureIO : public Async::IFuture {
public:
    explicit FutureIO(int fd, short events = POLLIN) : m_fd(fd), m_events(events) {}
    FutureIO(const FutureIO&) = delete;
    FutureIO& operator=(const FutureIO&) = delete;
    FutureIO(FutureIO&& other) noexcept : m_fd(other.m_fd), m_events(other.m_events) { other.m_fd = -1; }
    FutureIO& operator=(FutureIO&& other) noexcept
    {
        m_fd = other.m_fd;
        m_events = other.m_events;
        other.m_fd = -1;
        return *this;
    }
    ~FutureIO() = default;

    Async::WaitHandle handle() const override { return Async::WaitHandle{m_fd, m_events, false}; }

private:
    int m_fd;
    short m_events;
};

} // namespace Vorn::IO
