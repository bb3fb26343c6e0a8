#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace Vorn::Async::Threads {

/// Whether a thread that has run out of work waits a moment for more before it sleeps, and that
/// wait. Sleeping costs the next piece of work a wake-up (a system call for whoever hands it
/// over, and a switch), which in a stream of short pieces costs more than the pieces themselves;
/// waiting costs processor time when nothing comes. So the wait yields the processor rather than
/// spinning, and never holds back the thread that would hand the work over, even where both
/// share one processor; and it is made only while recent waits paid off, or a sleeper was woken
/// soon after it went to sleep, so that a quiet process does not spend its time waiting.
/// Thread-safe.
class BriefWait {
public:
    explicit BriefWait(std::chrono::microseconds limit) : m_limit(limit) {}
    BriefWait(const BriefWait&) = delete;
    BriefWait& operator=(const BriefWait&) = delete;

    bool worthwhile() const { return m_score.load(std::memory_order_relaxed) > 0; }

    /// Yields until `ready()` or the limit; true when ready. The outcome counts for later waits.
    template <class Ready> bool wait(const Ready& ready)
    {
        const auto until = std::chrono::steady_clock::now() + m_limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= until) {
                add(-1);
                return false;
            }
            std::this_thread::yield();
        }
        add(Gain);
        return true;
    }

    /// The time stamp `woken` takes, read as a thread goes to sleep: real time, as the wait's own
    /// limit is.
    static std::chrono::steady_clock::time_point sleepingSince() { return std::chrono::steady_clock::now(); }

    /// A thread that went to sleep at `since` was woken for work: a wait would have paid off if
    /// that was within the limit.
    void woken(std::chrono::steady_clock::time_point since)
    {
        if (std::chrono::steady_clock::now() - since < m_limit)
            add(Gain);
    }

private:
    // A wait that pays off counts for two that do not: in a stream the waits mostly pay off, and
    // after its end a few idle waits are enough to stop waiting.
    static constexpr int Gain = 2;
    static constexpr int MaxScore = 32;

    void add(int delta)
    {
        int score = m_score.load(std::memory_order_relaxed);
        while (
            !m_score.compare_exchange_weak(score, std::clamp(score + delta, 0, MaxScore), std::memory_order_relaxed)) {
        }
    }

    const std::chrono::microseconds m_limit;
    std::atomic<int> m_score{0};
};

} // namespace Vorn::Async::Threads
