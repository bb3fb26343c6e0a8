/*
 * Ends every request that reaches it with an empty 404 response and never passes it on.
 */
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerNotFound.h>

namespace Vorn::Net::HttpServer {

void HandlerNotFound::handle(Context& ctx)
{
    ctx.response().setStatusCode(404, true);
    ctx.response().headers().setContentLength(0);
    ctx.sendResponse();
}

} // namespace Vorn::Net::HttpServer
