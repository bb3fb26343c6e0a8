#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Vorn::Async {

/// A condition variable with a signalled flag, in auto- or manual-reset mode. It has no mutex of
/// its own: every operation runs under the owner's mutex, which the caller holds.
struct SyncEvent {
    std::condition_variable cv;
    bool signalled = false;
    bool manualReset = false;

    SyncEvent() = default;
    explicit SyncEvent(bool manual) : manualReset(manual) {}

    void set()
    {
        signalled = true;
        if (manualReset)
            cv.notify_all();
        else
            cv.notify_one();
    }

    void reset() { signalled = false; }

    /// Waits until set or until now + timeout (steady clock; a timeout of 0 or less only samples the
    /// flag). Returns the flag at return; an auto-reset event is cleared afterwards.
    bool waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout)
    {
        return waitFor(lock, timeout, [] { return false; });
    }

    /// The same, ending early without the flag once `giveUp` holds: checked under the lock
    /// whenever the condition variable wakes, so whoever makes it true notifies `cv` (all waiters)
    /// under that lock.
    template <class GiveUp>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, GiveUp giveUp)
    {
        if (timeout.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            // Compared in milliseconds: converting a huge timeout to the clock's nanoseconds would overflow.
            const auto maxWait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::time_point::max() - now);
            const auto deadline = timeout >= maxWait ? std::chrono::steady_clock::time_point::max() : now + timeout;
            cv.wait_until(lock, deadline, [&] { return signalled || giveUp(); });
        }
        const bool result = signalled;
        if (!manualReset)
            signalled = false;
        return result;
    }

    /// Waits without a deadline until set; an auto-reset event is cleared afterwards.
    void wait(std::unique_lock<std::mutex>& lock)
    {
        cv.wait(lock, [this] { return signalled; });
        if (!manualReset)
            signalled = false;
    }
};

} // namespace Vorn::Async
