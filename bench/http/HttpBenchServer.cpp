// Serves a fixed 13-byte response on 127.0.0.1 for bench/http/run.sh:
//   bench_http --serve <port> [connection workers]
// Without --serve it only says how to run the comparison, so a run of every benchmark program
// does not block on it.
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/Tasks/Manager.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], "--serve") != 0) {
        std::printf("bench_http is the server of bench/http/run.sh: run that script to compare it with nginx.\n");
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
    engine->addQueue("services", 2);
    engine->addQueue("connections", workers);

    Vorn::Net::HttpServer::Options options;
    options.name = "Bench";
    options.port = port;
    options.localhostOnly = true;
    options.acceptQueue = "services";
    options.connectionQueue = "connections";
    options.keepAliveTimeout = std::chrono::seconds(30);
    options.handler = std::make_shared<Vorn::Net::HttpServer::HandlerLambda<void (*)(Vorn::Net::HttpServer::Context&)>>(
        [](Vorn::Net::HttpServer::Context& ctx) {
            static const std::string kBody = "Hello, World!";
            ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(kBody, true));
            ctx.response().headers().setContentType("text/plain");
            ctx.sendResponse();
        });
    auto server = std::make_shared<Vorn::Net::HttpServer::Server>(log, engine, options);
    server->start();
    std::printf("listening on 127.0.0.1:%d\n", server->port());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server->stop();
    engine->stop();
    pool->stop();
    return 0;
}
