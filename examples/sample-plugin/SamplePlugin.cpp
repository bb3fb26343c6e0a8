// The sample plug-in's plug-in object and its three entry points.

#include "EchoService.h"
#include "NewsService.h"
#include "SharedStateService.h"
#include "TickPublisher.h"
#include "WebService.h"

#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>

namespace {

Sample::TickPublisher ticks;

std::shared_ptr<Vorn::Platform::Plugin> createPlugin()
{
    auto plugin = std::make_shared<Vorn::Platform::Plugin>();
    std::weak_ptr<Vorn::Platform::Plugin> weak = plugin;
    auto web = std::make_shared<Sample::WebService>();
    plugin->setName("Sample").setDescription("Sample plug-in: echoes and reverses texts, keeps a key in the data "
                                             "store, publishes ticks, answers HTTP");
    // Until the host starts plug-ins' startable services itself, the web service starts on its own.
    plugin->setOnInit([weak, web] {
        ticks.start(weak.lock());
        web->startInBackground();
    });
    plugin->setOnDeinit([web] {
        web->stopInBackground();
        ticks.stop();
    });
    plugin->setConfigured();
    plugin->addService(std::make_shared<Sample::EchoService>());
    plugin->addService(std::make_shared<Sample::SharedStateService>());
    plugin->addService(std::make_shared<Sample::NewsService>());
    plugin->addService(web);
    return plugin;
}

} // namespace

VORN_PLUGIN_ENTRY_POINTS(createPlugin)
