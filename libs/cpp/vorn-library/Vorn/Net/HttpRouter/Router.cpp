/*
 * Registers each route's pattern in the matcher and files the route under a key made of its
 * terminal node and its method. Handling matches the path, looks that key up, and passes on to the
 * next handler whatever has no route.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/HttpRouter/Router.h>
#include <Vorn/Net/HttpServer/Context.h>

#include <cinttypes>

namespace Vorn::Net::HttpRouter {

Router::Router() = default;
Router::~Router() = default;

std::string Router::routeKey(void* patternId, const std::string& method)
{
    // The whole pointer value: a truncated one could make two patterns share a key.
    return Vorn::format("%" PRIuPTR "-%s", reinterpret_cast<uintptr_t>(patternId), method.c_str());
}

Router& Router::add(std::shared_ptr<Route> route)
{
    void* id = m_matcher.addPattern(route->path);
    // The same pattern and method yield the same node, and so the same key.
    if (!m_routes.emplace(routeKey(id, route->method), route).second) {
        throw Vorn::GenericException("Duplicate route");
    }
    return *this;
}

Router& Router::add(std::shared_ptr<Controller> controller)
{
    m_controllers.push_back(controller);
    for (const auto& route : controller->routesTransitive()) {
        add(route);
    }
    return *this;
}

void Router::handle(Vorn::Net::HttpServer::Context& ctx)
{
    Matcher::Result result = m_matcher.match(ctx.request().url().path());
    if (!result.matched) {
        ctx.next();
        return;
    }
    // A path that matches under another method also goes on to the next handler, such as POST on a
    // pattern with only a GET route.
    const auto found = m_routes.find(routeKey(result.patternId, ctx.request().method()));
    if (found == m_routes.end()) {
        ctx.next();
        return;
    }
    // The matched parameters replace those in the context.
    ctx.parameters() = std::move(result.parameters);
    ctx.setNext({});
    found->second->handler->handle(ctx);
}

} // namespace Vorn::Net::HttpRouter
