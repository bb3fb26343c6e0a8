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
    ctx.next();
}

} // namespace Vorn::Net::HttpServer
