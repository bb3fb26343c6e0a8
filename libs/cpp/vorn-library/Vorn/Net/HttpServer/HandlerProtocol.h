#pragma once

#include <Vorn/Net/HttpServer/IHandler.h>

namespace Vorn::Net::HttpServer {

/// The server's first handler: 505 for a major version other than 1, 400 for HTTP/1.1 without
/// "Host"; otherwise the response takes the request's version. A request whose target is "*" is
/// answered here: OPTIONS with 200 and an empty body, any other method with 400. Every other
/// request goes on.
class VORN_API HandlerProtocol : public IHandler {
public:
    void handle(Context& ctx) override;
};

} // namespace Vorn::Net::HttpServer
