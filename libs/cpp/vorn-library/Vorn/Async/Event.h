#pragma once

#include <chrono>
#include <Vorn/Async/WaitHandle.h>
#include <Vorn/Export.h>

namespace Vorn::Async {

/// A manual- or auto-reset event on an eventfd. set() and reset() may be called from any thread.
/// A manual-reset event stays readable until reset; an auto-reset one is consumed by the waiter
/// that wakes (the event loop reads it when its handle says `consume`).
class VORN_API Event {
public:
    explicit Event(bool manualReset, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    /// Waits until set or the timeout passes (negative: no limit); consumes an auto-reset event.
    bool wait(std::chrono::milliseconds timeout);

    int fd() const { return m_fd; }
    bool manualReset() const { return m_manualReset; }
    WaitHandle handle() const { return WaitHandle{m_fd, POLLIN, !m_manualReset}; }

private:
    int m_fd;
    bool m_manualReset;
};

} // namespace Vorn::Async
