#pragma once

#include <Vorn/Platform/StartableService.h>

#include <chrono>
#include <memory>

namespace Vorn::Platform::Proxy::Tasks {
class Proxy;
}

namespace Sample {

/// "SampleTicks", a startable service: publishes {"tick": n, "time": "..."} on the sample topic
/// every few seconds, with a repeating task on the plug-in's own queue "sample" in the host's task
/// engine, whose runs publish through the host's "Messages" service. It starts after those two
/// services, so it never has to ask whether they answer yet.
class TickPublisher : public Vorn::Platform::StartableService {
public:
    explicit TickPublisher(std::chrono::milliseconds period = std::chrono::seconds(3));
    ~TickPublisher() override;

private:
    void onStartService() override;
    void onStopService() override;

    std::chrono::milliseconds m_period;
    std::shared_ptr<Vorn::Platform::Proxy::Tasks::Proxy> m_tasks;
    int m_taskId = 0;
};

} // namespace Sample
