#pragma once

// Waiting for the last of a batch of work items that other threads finish.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace BenchSupport {

/// Counts finished items and lets the poster wait for the last one.
class Countdown {
public:
    explicit Countdown(int count) : m_left(count) {}
    void done()
    {
        if (m_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(m_mutex);
            m_cv.notify_all();
        }
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_left.load(std::memory_order_acquire) == 0; });
    }

private:
    std::atomic<int> m_left;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

} // namespace BenchSupport
