// The sample plug-in's plug-in object and its three entry points.

#include "EchoService.h"
#include "NewsService.h"
#include "SharedStateService.h"
#include "TickPublisher.h"
#include "WebService.h"

#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>

namespace {

// Builds the plug-in object named "Sample", marks it configured and registers five services on it.
// VORN_PLUGIN_ENTRY_POINTS below is given this function.
std::shared_ptr<Vorn::Platform::Plugin> createPlugin()
{
    auto plugin = std::make_shared<Vorn::Platform::Plugin>();
    plugin->setName("Sample").setDescription("Sample plug-in: echoes and reverses texts, keeps a key in the data "
                                             "store, publishes ticks, answers HTTP");
    plugin->setConfigured();
    plugin->addService(std::make_shared<Sample::EchoService>());
    plugin->addService(std::make_shared<Sample::SharedStateService>());
    plugin->addService(std::make_shared<Sample::NewsService>());
    plugin->addService(std::make_shared<Sample::WebService>());
    // TickPublisher sends on NewsService::topic, the topic NewsService declares. Its own start
    // order names only the host's "TaskQueue" and "Messages".
    plugin->addService(std::make_shared<Sample::TickPublisher>());
    return plugin;
}

} // namespace

VORN_PLUGIN_ENTRY_POINTS(createPlugin)
