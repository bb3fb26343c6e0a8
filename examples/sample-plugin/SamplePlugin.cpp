// The sample plug-in's plug-in object and its three entry points.

#include "EchoService.h"
#include "SharedStateService.h"

#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>

namespace {

std::shared_ptr<Vorn::Platform::Plugin> createPlugin()
{
    auto plugin = std::make_shared<Vorn::Platform::Plugin>();
    plugin->setName("Sample").setDescription("Sample plug-in: echoes and reverses texts, keeps a key in the data store");
    plugin->setConfigured();
    plugin->addService(std::make_shared<Sample::EchoService>());
    plugin->addService(std::make_shared<Sample::SharedStateService>());
    return plugin;
}

} // namespace

VORN_PLUGIN_ENTRY_POINTS(createPlugin)
