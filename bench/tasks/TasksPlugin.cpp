// The plug-in of the through-the-bus case: its service "BenchTasks" queues `count` empty tasks on
// a host queue through the task-queue proxy and answers when the last one has finished.
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>
#include <Vorn/Platform/Proxy/Tasks/Proxy.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Tasks/Task.h>

#include <condition_variable>
#include <mutex>

namespace {

class BenchTasks : public Vorn::Platform::Service {
public:
    BenchTasks()
    {
        setReference("BenchTasks");
        // Builds a fresh task-queue proxy per call from the plug-in's service caller and the
        // callbacks of m_plugin; m_plugin must therefore be set before any "queue" call.
        on("queue", [this](const Vorn::Variant& params) {
            const int count = static_cast<int>(params["count"]);
            const std::string queue = static_cast<std::string>(params["queue"]);
            auto proxy = std::make_shared<Vorn::Platform::Proxy::Tasks::Proxy>(plugin().serviceCaller(),
                                                                               m_plugin.lock()->callbacks());
            // mutex, done and left are locals captured by reference in every finish callback, so
            // the handler must not return until left reaches zero.
            std::mutex mutex;
            std::condition_variable done;
            int left = count;
            for (int i = 0; i < count; ++i) {
                proxy->addTask(std::make_shared<Vorn::Tasks::Task>(
                                   "empty", [](Vorn::Tasks::RunContext&) { return true; },
                                   [&](Vorn::Tasks::FinishContext&) {
                                       // Each finished task decrements left under the mutex, and
                                       // only the one that brings it to zero notifies.
                                       std::lock_guard lock(mutex);
                                       if (--left == 0) {
                                           done.notify_all();
                                       }
                                   }),
                               queue);
            }
            std::unique_lock lock(mutex);
            // The predicate covers spurious wake-ups and the case where every task finished before
            // the wait began; with a count of zero it returns at once.
            done.wait(lock, [&] { return left == 0; });
        });
    }
    std::weak_ptr<Vorn::Platform::Plugin> m_plugin;
};

std::shared_ptr<Vorn::Platform::Plugin> createPlugin()
{
    auto plugin = std::make_shared<Vorn::Platform::Plugin>();
    plugin->setName("bench_tasks").setDescription("Queues empty tasks through the task-queue proxy");
    plugin->setConfigured();
    auto service = std::make_shared<BenchTasks>();
    // Set before the service is added, so the handler's lock() has a plug-in to find.
    service->m_plugin = plugin;
    plugin->addService(service);
    return plugin;
}

} // namespace

VORN_PLUGIN_ENTRY_POINTS(createPlugin)
