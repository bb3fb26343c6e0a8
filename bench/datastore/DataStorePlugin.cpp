// The plug-in of the data-store benchmark: "repeat" runs one operation "count" times through its
// locator's data-store proxy, so the benchmark measures what a plug-in pays per operation.
//   set       - setKeyBatch of one key on an open transaction (committed at the end);
//   get       - getKey outside a transaction;
//   commit    - begin, setKeyBatch of one key, commit;
//   subtree   - getKeySubtree of "bench.tree." (100 keys) through a transaction.
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <Vorn/Platform/Service.h>

namespace {

class BenchService : public Vorn::Platform::Service {
public:
    BenchService()
    {
        setReference("BenchDataStore");
        on("repeat", [this](const Vorn::Variant& params) {
            const std::string operation = params["operation"];
            const std::string key = params["key"];
            const int count = params["count"];
            const auto proxy = plugin().serviceLocator().get<Vorn::Platform::Proxy::DataStore::Proxy>();
            const std::string pair = R"({")" + key + R"(":"value-of-sixteen"})";
            if (operation == "set") {
                auto tx = proxy->begin();
                for (int i = 0; i < count; ++i)
                    tx.setKeyBatch(pair);
                tx.commit();
            } else if (operation == "get") {
                for (int i = 0; i < count; ++i)
                    proxy->getKey(key);
            } else if (operation == "commit") {
                for (int i = 0; i < count; ++i) {
                    auto tx = proxy->begin();
                    tx.setKeyBatch(pair);
                    tx.commit();
                }
            } else if (operation == "subtree") {
                auto tx = proxy->begin();
                for (int i = 0; i < count; ++i)
                    tx.getKeySubtree("bench.tree.");
                tx.rollback();
            }
        });
    }
};

std::shared_ptr<Vorn::Platform::Plugin> createPlugin()
{
    auto plugin = std::make_shared<Vorn::Platform::Plugin>();
    plugin->setName("bench_datastore").setConfigured();
    plugin->addService(std::make_shared<BenchService>());
    return plugin;
}

} // namespace

VORN_PLUGIN_ENTRY_POINTS(createPlugin)
