// The HTTP server end to end: every input is what one client sends on one connection to a real
// server on 127.0.0.1 (its own task engine, a handler that reads the body and answers). Whatever
// the bytes, the connection must end (the server answers or closes within its time limits) and
// the server must go on serving: never a crash, a hang or a worker held for good.
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Net/HttpServer/Server.h>

#include "loopback_exchange.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

struct Served : FuzzSupport::Engine {
    std::shared_ptr<Vorn::Net::HttpServer::Server> server;
    int port = 0;

    Served()
    {
        addServerQueues();
        Vorn::Net::HttpServer::Options options;
        options.acceptQueue = "accept";
        options.connectionQueue = "connections";
        options.localhostOnly = true;
        options.keepAliveTimeout = std::chrono::milliseconds(200);
        options.requestHeaderTimeout = std::chrono::milliseconds(500);
        options.requestBodyTimeout = std::chrono::milliseconds(200);
        options.sendTimeout = std::chrono::milliseconds(500);
        options.maxRequestBodySize = 4096;
        using Lambda = Vorn::Net::HttpServer::HandlerLambda<std::function<void(Vorn::Net::HttpServer::Context&)>>;
        options.handler = std::make_shared<Lambda>([](Vorn::Net::HttpServer::Context& ctx) {
            const std::string body = ctx.request().hasBody() ? ctx.request().body()->toString() : std::string();
            ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(ctx.request().requestUri() + body, true));
            ctx.sendResponse();
        });
        server = std::make_shared<Vorn::Net::HttpServer::Server>(log, engine, options);
        server->start();
        port = server->port();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Served* served = new Served(); // one server for the whole run, never torn down
    FuzzSupport::exchangeOrAbort(served->port, data, size);
    return 0;
}
