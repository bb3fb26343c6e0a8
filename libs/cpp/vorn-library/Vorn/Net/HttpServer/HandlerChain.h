#pragma once

#include <memory>
#include <vector>
#include <Vorn/Net/HttpServer/IHandler.h>

namespace Vorn::Net::HttpServer {

/// Handlers called in order: each passes on with ctx.next(); after the last one the request
/// continues with the next handler the context had when the chain was entered.
class VORN_API HandlerChain : public IHandler {
public:
    HandlerChain& add(std::shared_ptr<IHandler> handler);
    void handle(Context& ctx) override;

private:
    std::vector<std::shared_ptr<IHandler>> m_handlers;
};

} // namespace Vorn::Net::HttpServer
