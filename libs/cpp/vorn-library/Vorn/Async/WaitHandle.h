#pragma once

#include <poll.h>

namespace Vorn::Async {

/// What an event loop waits on: a descriptor it does not own, the readiness wanted, and whether
/// one read consumes the signal (an auto-reset event).
struct WaitHandle {
    int fd = -1;
    short events = POLLIN;
    bool consume = false;

    bool operator==(const WaitHandle& other) const { return fd == other.fd && events == other.events; }
};

/// An asynchronous operation whose completion an event loop can wait on.
class IFuture {
public:
    virtual WaitHandle handle() const = 0;

protected:
    ~IFuture() = default;
};

} // namespace Vorn::Async
