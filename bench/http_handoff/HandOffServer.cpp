// Serves "Hello, World!" through the request hand-off for bench/http_handoff/run.sh:
//   handoff_server --serve <port> [connection workers]
// The answering operation is a service of the built-in plug-in: the hop measured is the hand-off
// (call, the private response socket, the plug-in's HTTP context), as a DLL plug-in would make it.
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Platform/Proxy/Http/Context.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Http/HttpService.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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
    if (argc < 3 || std::strcmp(argv[1], "--serve") != 0) {
        std::printf("handoff_server is the server of bench/http_handoff/run.sh.\n");
        return 0;
    }
    const int port = std::atoi(argv[2]);
    const int workers = argc > 3 ? std::atoi(argv[3]) : 64;

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto log = std::make_shared<Vorn::Log::LogNull>();
    auto pool = std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{});
    auto events = std::make_shared<Vorn::Events::Manager>(log);
    auto engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    engine->start();
    engine->addQueue("platform/services", 100);

    auto manager = std::make_shared<VornPlatform::Plugins::Manager>(log, 0);
    auto builtIn = std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(manager.get(), log, nullptr);
    auto http = std::make_shared<VornPlatform::Http::HttpService>(log, engine, manager, "platform/services");
    builtIn->addService(std::make_shared<HelloService>());
    builtIn->addService(http);
    manager->registerPlugin(builtIn);
    http->startServer(Vorn::Json::parse(
        R"({"tcpServer":{"name":"Bench","port":)" + std::to_string(port) +
        R"(,"localhostOnly":true},"keepAliveTimeout":30000,"maxConnections":)" + std::to_string(workers) +
        R"(,"handler":{"service":"Hello","operation":"handle"}})"));
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    http->stopService();
    manager->unload(0);
    engine->stop();
    pool->stop();
    return 0;
}
