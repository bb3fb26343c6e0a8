// A plug-in of the boot benchmark: one startable service, so that loading, signature checks,
// registration and the services' start and stop all count.
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>
#include <Vorn/Platform/Service.h>

namespace {

class BootService : public Vorn::Platform::Service {
public:
    BootService()
    {
        setReference(BOOT_SERVICE);
        on("echo", [](const Vorn::Variant& params) { return params.toJson(); });
    }
};

std::shared_ptr<Vorn::Platform::Plugin> createPlugin()
{
    auto plugin = std::make_shared<Vorn::Platform::Plugin>();
    plugin->setName(BOOT_PLUGIN_NAME).setConfigured();
    plugin->addService(std::make_shared<BootService>());
    return plugin;
}

} // namespace

VORN_PLUGIN_ENTRY_POINTS(createPlugin)
