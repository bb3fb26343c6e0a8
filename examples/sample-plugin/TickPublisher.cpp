#include "NewsService.h"
#include "TickPublisher.h"

#include <Vorn/DateTime.h>
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Proxy.h>
#include <Vorn/Platform/Proxy/Tasks/Proxy.h>
#include <Vorn/Tasks/Task.h>

namespace Sample {

void TickPublisher::start(const std::shared_ptr<Vorn::Platform::Plugin>& plugin)
{
    m_stopping = false;
    m_starter = std::thread([this, plugin] {
        auto tasks = std::make_shared<Vorn::Platform::Proxy::Tasks::Proxy>(plugin->serviceCaller(), plugin->callbacks());
        while (!m_stopping) {
            try {
                if (!tasks->queueExists("sample")) {
                    tasks->addQueue("sample", 1);
                }
                break;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (m_stopping) {
            return;
        }
        auto messages = std::make_shared<Vorn::Platform::Proxy::Messaging::Broker::Proxy>(plugin->serviceCaller(),
                                                                                         plugin->callbacks());
        auto ticks = std::make_shared<int>(0);
        auto task = std::make_shared<Vorn::Tasks::Task>(
            "Sample tick",
            [messages, ticks](Vorn::Tasks::RunContext&) {
                Vorn::Variant params = Vorn::Variant::makeMap();
                params.setAt("tick", ++*ticks);
                params.setAt("time", static_cast<std::string>(Vorn::Variant(Vorn::DateTime::now())));
                try {
                    messages->send(NewsService::topic, params);
                } catch (const std::exception&) {
                    // The broker is not running (no subscriber can hear it, or the host is stopping).
                }
                return true;
            },
            nullptr);
        task->setOptions(Vorn::Tasks::TaskOptions().setRepeatAfter(m_period, m_period));
        try {
            tasks->addTask(task, "sample");
        } catch (const std::exception&) {
        }
    });
}

void TickPublisher::stop()
{
    m_stopping = true;
    if (m_starter.joinable()) {
        m_starter.join();
    }
}

} // namespace Sample
