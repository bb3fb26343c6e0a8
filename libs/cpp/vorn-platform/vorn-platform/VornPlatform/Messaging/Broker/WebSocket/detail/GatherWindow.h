#pragma once

#include <chrono>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

/// Paces a loop's sends so that messages that follow each other closely leave together: a flush
/// goes at once when the last one is a window ago, otherwise at the end of the window. It runs on
/// the system's steady clock on purpose: it decides no limit on any client, only how sends are
/// batched, in the real time the sending costs; on a clock moved by hand, which stands still, every
/// send after the first would wait for the timer. Loop thread only.
class GatherWindow {
public:
    using Clock = std::chrono::steady_clock;

    explicit GatherWindow(Clock::duration length) : m_length(length) {}

    /// True when the last flush is a window ago: the flush then goes now and opens the next window.
    bool flushNow();
    /// When the window of the last flush ends: where the next flush is due.
    Clock::time_point end() const { return m_last + m_length; }
    /// Notes a flush made when its window ended.
    void flushed();

private:
    const Clock::duration m_length;
    Clock::time_point m_last{};
};

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
