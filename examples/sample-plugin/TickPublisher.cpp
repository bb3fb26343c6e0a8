/*
 * Publishes numbered ticks on NewsService's topic. Start builds a tasks proxy from the plug-in's
 * service caller and callbacks, adds the queue "sample" when it does not exist, and queues a
 * repeating task that sends {"tick", "time"} through the broker proxy. Stop releases the proxy and
 * cancels that task by the id start saved.
 */
#include "TickPublisher.h"
#include "NewsService.h"

#include <Vorn/DateTime.h>
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Proxy.h>
#include <Vorn/Platform/Proxy/Tasks/Proxy.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Task.h>

#include <utility>

namespace Sample {

TickPublisher::TickPublisher(std::chrono::milliseconds period) : m_period(period)
{
    setReference("SampleTicks");
    // The tasks proxy and the broker proxy used in onStartService need those host services
    // answering.
    serviceConfig().startAfter = {"TaskQueue", "Messages"};
}

TickPublisher::~TickPublisher() = default;

void TickPublisher::onStartService()
{
    auto& owner = dynamic_cast<Vorn::Platform::Plugin&>(plugin());
    auto tasks = std::make_shared<Vorn::Platform::Proxy::Tasks::Proxy>(owner.serviceCaller(), owner.callbacks());
    if (!tasks->queueExists("sample")) {
        tasks->addQueue("sample", 1);
    }
    auto messages = owner.serviceLocator().get<Vorn::Platform::Proxy::Messaging::Broker::Proxy>();
    auto ticks = std::make_shared<int>(0);
    auto task = std::make_shared<Vorn::Tasks::Task>(
        "Sample tick",
        [messages, ticks](Vorn::Tasks::RunContext&) {
            Vorn::Variant params = Vorn::Variant::makeMap();
            // The counter is a shared int captured by the task, so it survives between runs: the
            // first run sends tick 1, the next tick 2.
            params.setAt("tick", ++*ticks);
            params.setAt("time", static_cast<std::string>(Vorn::Variant(Vorn::DateTime::now())));
            try {
                messages->send(NewsService::topic, params);
            } catch (const std::exception&) {
                // The broker stopped first while the host is stopping: this tick has no listener.
            }
            return true;
        },
        nullptr);
    task->setOptions(Vorn::Tasks::TaskOptions().setRepeatAfter(m_period, m_period));
    m_taskId = tasks->addTask(task, "sample").id;
    m_tasks = std::move(tasks);
}

void TickPublisher::onStopService()
{
    // Let go of first: the task's callbacks hold what this service holds, whatever the cancel says.
    if (const auto tasks = std::move(m_tasks)) {
        tasks->cancelTask(m_taskId);
    }
}

} // namespace Sample
