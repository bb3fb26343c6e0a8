/*
 * Wraps a non-blocking eventfd as a waitable event: set adds 1 to the counter, reset empties it
 * and wait polls for it. An auto-reset event consumes the signal by reading it after poll, while a
 * manual-reset one leaves it set for every waiter.
 */
#include <Vorn/Async/Event.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Vorn::Async {

Event::Event(bool manualReset, bool initiallySet)
    : m_fd(::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), m_manualReset(manualReset)
{
    if (m_fd < 0)
        throw Win32Exception::fromErrno(errno, "");
}

Event::~Event()
{
    ::close(m_fd);
}

void Event::set()
{
    const uint64_t one = 1;
    // EAGAIN means the counter is already at its maximum, so the event is set anyway.
    if (::write(m_fd, &one, sizeof(one)) < 0 && errno != EAGAIN)
        throw Win32Exception::fromErrno(errno, "");
}

void Event::reset()
{
    uint64_t value;
    // One read empties the counter of a non-semaphore eventfd; EAGAIN means it was not set.
    if (::read(m_fd, &value, sizeof(value)) < 0 && errno != EAGAIN)
        throw Win32Exception::fromErrno(errno, "");
}

bool Event::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int ms = -1;
        if (timeout.count() >= 0) {
            // Rounding up keeps 0.4 ms left from becoming a zero-length poll. A negative timeout
            // keeps ms at -1, which waits forever.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ms = left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
        }
        pollfd p{m_fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, ms);
        // EINTR loops back and recomputes the time left.
        if (rc < 0 && errno != EINTR)
            throw Win32Exception::fromErrno(errno, "");
        if (rc > 0) {
            if (m_manualReset)
                return true;
            uint64_t value;
            // The read fails with EAGAIN when another waiter has already emptied the counter.
            if (::read(m_fd, &value, sizeof(value)) == sizeof(value))
                return true;
            // Another waiter took it: wait again.
        }
        // An interrupted poll (rc < 0) falls through to the next round.
        if (rc == 0)
            return false;
    }
}

} // namespace Vorn::Async
