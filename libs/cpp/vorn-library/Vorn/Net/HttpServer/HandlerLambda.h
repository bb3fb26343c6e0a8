#pragma once

#include <utility>
#include <Vorn/Net/HttpServer/IHandler.h>

namespace Vorn::Net::HttpServer {

/// A handler made of a callable taking the context.
template <class F> class HandlerLambda : public IHandler {
public:
    explicit HandlerLambda(F function) : m_function(std::move(function)) {}
    void handle(Context& ctx) override { m_function(ctx); }

private:
    F m_function;
};

} // namespace Vorn::Net::HttpServer
