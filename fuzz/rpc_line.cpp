// The RPC line protocol end to end: every input is what one client sends on one connection to a
// real RPC server on 127.0.0.1, with a service that parses its parameters as JSON. Whatever the
// bytes, the server must answer the greeting and exactly one line per request line (the last one
// also without its LF), then close when the client does: never a crash, a hang, a lost or an
// extra reply.
#include <Vorn/Platform/Service.h>
#include <VornPlatform/Api/RpcServer.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>

#include "loopback_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class FuzzService : public Vorn::Platform::Service {
public:
    FuzzService()
    {
        setReference("Fuzz");
        addInterface("Fuzz");
        on("echo", [](const Vorn::Variant& params) { return params.toJson(); });
        on("nothing", [] {});
    }
};

struct Served : FuzzSupport::Engine {
    std::shared_ptr<VornPlatform::Plugins::Manager> manager = std::make_shared<VornPlatform::Plugins::Manager>(log, 0);
    std::shared_ptr<VornPlatform::Api::RpcServer> server;
    int port = 0;

    Served()
    {
        addServerQueues();
        auto builtIn = std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(
            manager.get(), log, std::make_shared<VornPlatform::Plugins::LogFilter>());
        builtIn->addService(std::make_shared<FuzzService>());
        manager->registerPlugin(builtIn);
        VornPlatform::Api::Options options;
        options.acceptQueue = "accept";
        options.connectionQueue = "connections";
        options.localhostOnly = true;
        options.timeout = std::chrono::milliseconds(5000);
        server = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, options);
        server->start();
        port = server->port();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Served* served = new Served(); // one server for the whole run, never torn down
    std::string received;
    if (!FuzzSupport::exchangeCollecting(served->port, data, size, received)) {
        std::abort(); // a connection the server holds on to
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t requests = static_cast<size_t>(std::count(input.begin(), input.end(), '\n')) +
                            (!input.empty() && input.back() != '\n' ? 1 : 0);
    const size_t replies = static_cast<size_t>(std::count(received.begin(), received.end(), '\n'));
    if (received.rfind("{\"version\":\"1.0.0\"}\n", 0) != 0 || replies != requests + 1 ||
        (!received.empty() && received.back() != '\n')) {
        std::abort(); // a lost, extra or torn reply
    }
    return 0;
}
