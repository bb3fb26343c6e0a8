#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace Vorn::Platform {
class Plugin;
}

namespace Sample {

/// Publishes {"tick": n, "time": "..."} on the sample topic every few seconds through the host's
/// "Messages" service, from the plug-in's init to its deinit. A publish before the broker runs
/// fails quietly and the next tick tries again.
class TickPublisher {
public:
    explicit TickPublisher(std::chrono::milliseconds period = std::chrono::seconds(3)) : m_period(period) {}
    ~TickPublisher() { stop(); }

    void start(const std::shared_ptr<Vorn::Platform::Plugin>& plugin);
    void stop();

private:
    std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace Sample
