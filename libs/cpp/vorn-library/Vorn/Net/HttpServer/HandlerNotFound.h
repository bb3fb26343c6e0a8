#pragma once

#include <Vorn/Net/HttpServer/IHandler.h>

namespace Vorn::Net::HttpServer {

/// The server's last handler: 404 with "Content-Length: 0"; never calls next().
class VORN_API HandlerNotFound : public IHandler {
public:
    void handle(Context& ctx) override;
};

} // namespace Vorn::Net::HttpServer
