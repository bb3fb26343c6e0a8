#pragma once

#include <Vorn/Export.h>

namespace Vorn::Net::HttpServer {

class Context;

/// One link of a server's handler chain. Shared by all connections and called concurrently, so
/// per-request state belongs in the context.
class VORN_API IHandler {
public:
    virtual ~IHandler() = default;
    /// Answers the request, or passes it on with ctx.next().
    virtual void handle(Context& ctx) = 0;
};

} // namespace Vorn::Net::HttpServer
