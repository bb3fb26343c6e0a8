// Serves a fixed 13-byte response on 127.0.0.1 for bench/http/run.sh:
//   bench_http --serve <port> [connection workers]
// Without --serve it only says how to run the comparison, so a run of every benchmark program
// does not block on it.
#include <support/PlainServer.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Net/HttpServer/Server.h>

#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv)
{
    const std::optional<BenchSupport::ServeArguments> serve = BenchSupport::serveArguments(argc, argv);
    // serveArguments yields nothing when the program is run without --serve arguments, and the
    // program then just prints a hint and exits with status 0.
    if (!serve) {
        std::printf("bench_http is the server of bench/http/run.sh: run that script to compare it with nginx.\n");
        return 0;
    }
    const BenchSupport::StopSignals stopSignals;
    BenchSupport::Engine engine;
    engine.tasks->start();
    // These queue names must match options.acceptQueue and options.connectionQueue below: two
    // slots go to accepting, and serve->workers slots go to connections.
    engine.tasks->addQueue("services", 2);
    engine.tasks->addQueue("connections", serve->workers);

    Vorn::Net::HttpServer::Options options;
    options.name = "Bench";
    options.port = serve->port;
    options.localhostOnly = true;
    options.acceptQueue = "services";
    options.connectionQueue = "connections";
    options.keepAliveTimeout = std::chrono::seconds(30);
    options.handler = std::make_shared<Vorn::Net::HttpServer::HandlerLambda<void (*)(Vorn::Net::HttpServer::Context&)>>(
        [](Vorn::Net::HttpServer::Context& ctx) {
            // The body is built once as a static string rather than once per request, so each
            // request only wraps it in a stream.
            static const std::string kBody = "Hello, World!";
            ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(kBody, true));
            ctx.response().headers().setContentType("text/plain");
            ctx.sendResponse();
        });
    auto server = std::make_shared<Vorn::Net::HttpServer::Server>(engine.log, engine.tasks, options);
    server->start();
    // The port is read back from the started server, and stdout is flushed so that a reader on a
    // pipe gets the line before main blocks in wait.
    std::printf("listening on 127.0.0.1:%d\n", server->port());
    std::fflush(stdout);

    stopSignals.wait();
    // The server stops before the engine whose queues run its tasks.
    server->stop();
    engine.stop();
    return 0;
}
