// Serves "Hello, World!" through the request hand-off for bench/http_handoff/run.sh:
//   handoff_server --serve <port> [connection workers]
// The answering operation is a service of the built-in plug-in: the hop measured is the hand-off
// (call, the private response socket, the plug-in's HTTP context), as a DLL plug-in would make it.
#include <support/PlainServer.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Platform/Proxy/Http/Context.h>
#include <Vorn/Platform/Service.h>
#include <VornPlatform/Http/HttpService.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

// This service is registered under the reference "Hello". Its "handle" operation receives the
// request as a Variant, wraps it in the proxy HTTP context and answers through that context.
class HelloService : public Vorn::Platform::Service {
public:
    HelloService()
    {
        setReference("Hello");
        on("handle", [](const Vorn::Variant& request) {
            static const std::string kBody = "Hello, World!";
            Vorn::Platform::Proxy::Http::Context ctx(request);
            ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(kBody, true));
            ctx.response().headers().setContentType("text/plain");
            ctx.sendResponse();
        });
    }
};

} // namespace

int main(int argc, char** argv)
{
    const std::optional<BenchSupport::ServeArguments> serve = BenchSupport::serveArguments(argc, argv);
    if (!serve) {
        std::printf("handoff_server is the server of bench/http_handoff/run.sh.\n");
        return 0;
    }
    const BenchSupport::StopSignals stopSignals;
    BenchSupport::Engine engine;
    engine.tasks->start();
    // The single queue here has 100 slots, and HttpService is given its name to run on.
    engine.tasks->addQueue("platform/services", 100);
    const auto& log = engine.log;

    auto manager = std::make_shared<VornPlatform::Plugins::Manager>(log, 0);
    // The built-in plug-in gets a raw pointer to the manager, which stays alive in main until the
    // end.
    auto builtIn = std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(manager.get(), log, nullptr);
    auto http = std::make_shared<VornPlatform::Http::HttpService>(log, engine.tasks, manager, "platform/services");
    builtIn->addService(std::make_shared<HelloService>());
    builtIn->addService(http);
    manager->registerPlugin(builtIn);
    // The handler names the service "Hello" and its operation "handle", so it must match
    // HelloService. maxConnections comes from the workers argument.
    http->call("startServer", R"({"tcpServer":{"name":"Bench","port":)" + std::to_string(serve->port) +
                                  R"(,"localhostOnly":true},"keepAliveTimeout":30000,"maxConnections":)" +
                                  std::to_string(serve->workers) +
                                  R"(,"handler":{"service":"Hello","operation":"handle"}})");
    // This prints the port that was requested; unlike bench_http, it is not read back from the
    // server.
    std::printf("listening on 127.0.0.1:%d\n", serve->port);
    std::fflush(stdout);

    stopSignals.wait();
    // Shutdown order: the HTTP service stops first, then the plug-ins are unloaded, and the engine
    // stops last.
    http->stopService();
    manager->unload(0);
    engine.stop();
    return 0;
}
