#include "NewsService.h"
#include "TickPublisher.h"

#include <Vorn/DateTime.h>
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Proxy.h>

namespace Sample {

void TickPublisher::start(const std::shared_ptr<Vorn::Platform::Plugin>& plugin)
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = false;
    }
    m_thread = std::thread([this, plugin] {
        Vorn::Platform::Proxy::Messaging::Broker::Proxy messages(plugin->serviceCaller(), plugin->callbacks());
        std::unique_lock lock(m_mutex);
        for (int tick = 1; !m_wake.wait_for(lock, m_period, [this] { return m_stopping; }); ++tick) {
            lock.unlock();
            try {
                Vorn::Variant params = Vorn::Variant::makeMap();
                params.setAt("tick", tick);
                params.setAt("time", static_cast<std::string>(Vorn::Variant(Vorn::DateTime::now())));
                messages.send(NewsService::topic, params);
            } catch (const std::exception&) {
            }
            lock.lock();
        }
    });
}

void TickPublisher::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

} // namespace Sample
