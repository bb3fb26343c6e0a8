#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace Vorn::Platform {
class Plugin;
}

namespace Sample {

/// Publishes {"tick": n, "time": "..."} on the sample topic every few seconds: a repeating task
/// on the plug-in's own queue "sample" in the host's task engine, whose runs publish through the
/// host's "Messages" service. The host starts its services after the plug-ins are loaded, so a
/// starter thread asks until the task service answers.
class TickPublisher {
public:
    explicit TickPublisher(std::chrono::milliseconds period = std::chrono::seconds(3)) : m_period(period) {}
    ~TickPublisher() { stop(); }

    void start(const std::shared_ptr<Vorn::Platform::Plugin>& plugin);
    void stop();

private:
    std::chrono::milliseconds m_period;
    std::atomic<bool> m_stopping{false};
    std::thread m_starter;
};

} // namespace Sample
