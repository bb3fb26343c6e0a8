// A plug-in of the bus benchmark: "echo" answers its params; "repeat" calls
// {"service","operation","params"} "count" times through the platform callback, so the
// benchmark measures calls made from inside a plug-in.
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>
#include <Vorn/Platform/Service.h>

namespace {

class BusService : public Vorn::Platform::Service {
public:
    BusService()
    {
        setReference(BUS_SERVICE);
        on("echo", [](const Vorn::Variant& params) { return params.toJson(); });
        on("repeat", [this](const Vorn::Variant& params) {
            const std::string service = params["service"];
            const std::string operation = params["operation"];
            const std::string payload = params["params"];
            const int count = params["count"];
            auto& caller = plugin().serviceCaller();
            for (int i = 0; i < count; ++i) {
                caller.call(service, operation, payload);
            }
        });
    }
};

std::shared_ptr<Vorn::Platform::Plugin> createPlugin()
{
    auto plugin = std::make_shared<Vorn::Platform::Plugin>();
    plugin->setName(BUS_PLUGIN_NAME).setConfigured();
    plugin->addService(std::make_shared<BusService>());
    return plugin;
}

} // namespace

VORN_PLUGIN_ENTRY_POINTS(createPlugin)
