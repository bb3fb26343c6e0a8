#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerProtocol.h>

namespace Vorn::Net::HttpServer {

void HandlerProtocol::handle(Context& ctx)
{
    const Vorn::Version& version = ctx.request().version();
    if (version.major() != 1) {
        ctx.response().setStatusCode(505, true);
        ctx.sendResponse();
        return;
    }
    if (version.minor() > 0 && !ctx.request().headers().isSet("Host")) {
        ctx.response().setStatusCode(400, true);
        ctx.sendResponse();
        return;
    }
    ctx.response().setVersion(version);
    // The asterisk form names the server as a whole, not a resource, and only OPTIONS may use it
    // (RFC 9112, 3.2.4). No handler is asked: none has a resource to match it with, and the
    // methods each takes are its own, so the answer is a plain 200 without body (RFC 9110, 9.3.7).
    if (ctx.request().requestUri() == "*") {
        ctx.response().setStatusCode(ctx.request().method() == "OPTIONS" ? 200 : 400, true);
        ctx.sendResponse();
        return;
    }
    ctx.next();
}

} // namespace Vorn::Net::HttpServer
