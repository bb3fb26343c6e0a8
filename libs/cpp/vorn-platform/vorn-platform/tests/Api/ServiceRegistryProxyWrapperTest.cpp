// The registry offered by a plug-in service, reached through its proxy.
#include "ApiTestSupport.h"
#include "support/TestSupport.h"

#include <Vorn/ServiceDiscovery/Service.h>
#include <VornPlatform/Platform/ServiceRegistryProxyWrapper.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

namespace {

using namespace VornPlatform::Api::Test;

/// Answers "put" with the port the test sets and remembers what it was sent.
class RegistryService : public Vorn::Platform::Service {
public:
    RegistryService()
    {
        setReference("Registry");
        addInterface("ServiceRegistry");
        // Each call is logged as "put " plus the raw parameter string, so the test can check what
        // the wrapper sent; the reply field is returned as the success payload.
        addOperation("put", [this](const std::string& params) {
            calls.push_back("put " + params);
            return Vorn::Platform::Service::resultSuccessJson(reply);
        });
        // Logged the same way, so the test can check which reference the wrapper asked to delete.
        addOperation("delete", [this](const std::string& params) {
            calls.push_back("delete " + params);
            return Vorn::Platform::Service::resultSuccess();
        });
        // The list handler ignores its input and returns a fixed one-entry array, which
        // listServices is expected to pass through unchanged.
        on("list", [] { return std::string(R"([{"reference":"platform.rpcApi"}])"); });
    }
    // Set by the test before each registerService call; it decides which port the wrapper reads
    // back.
    std::string reply;
    std::vector<std::string> calls;
};

class ServiceRegistryProxyWrapperTest : public ApiFixture {
protected:
    void SetUp() override
    {
        ApiFixture::SetUp();
        auto plugin = std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(
            manager.get(), log, std::make_shared<VornPlatform::Plugins::LogFilter>());
        // The service joins the plug-in before the plug-in is registered, so the manager can find
        // it by its "ServiceRegistry" interface.
        plugin->addService(registryService);
        manager->registerPlugin(plugin);
    }
    std::shared_ptr<RegistryService> registryService = std::make_shared<RegistryService>();
};

TEST_F(ServiceRegistryProxyWrapperTest, MapsTheRegistryOntoTheServiceOperations)
{
    // The proxy is looked up by interface rather than by the "Registry" reference.
    VornPlatform::ServiceRegistryProxyWrapper registry(manager->getServiceByInterface("ServiceRegistry", true));
    Vorn::ServiceDiscovery::Service record;
    record.reference = "platform.rpcApi";
    registryService->reply = R"({"port":9123})";
    EXPECT_EQ(registry.registerService(record), 9123);
    registry.unregisterService("platform.rpcApi");
    EXPECT_EQ(registry.listServices(), R"([{"reference":"platform.rpcApi"}])");
    // The order matters here: put must carry the record's full JSON, while delete carries only a
    // reference object.
    EXPECT_EQ(registryService->calls,
              (std::vector<std::string>{"put " + record.toJson(), R"(delete {"reference":"platform.rpcApi"})"}));

    // A reply with no port, port 0, or a port above 65535 must each make registerService throw.
    for (const std::string reply : {"{}", R"({"port":0})", R"({"port":65536})", R"({"port":4294967297})"}) {
        SCOPED_TRACE(reply);
        registryService->reply = reply;
        EXPECT_THROW(registry.registerService(record), std::exception);
    }
}

} // namespace
