/*
 * Flattens a tree of controllers into routes: a controller's own routes stay as they were added,
 * and each route that a sub-controller reports gets this controller's prefix in front.
 */
#include <Vorn/Net/HttpRouter/Controller.h>

namespace Vorn::Net::HttpRouter {

Controller::Controller(const std::string& prefix) : m_prefix(prefix) {}

Controller& Controller::add(std::shared_ptr<Controller> sub)
{
    m_controllers.push_back(std::move(sub));
    return *this;
}

Controller& Controller::add(std::shared_ptr<Route> route)
{
    m_routes.push_back(std::move(route));
    return *this;
}

std::vector<std::shared_ptr<Route>> Controller::routesTransitive() const
{
    std::vector<std::shared_ptr<Route>> all = m_routes;
    for (const auto& sub : m_controllers) {
        for (const auto& route : sub->routesTransitive()) {
            // A new Route, so the sub-controller's Route keeps its own path: prefix "/api" and
            // path "/users" give "/api/users".
            all.push_back(std::make_shared<Route>(Route{route->method, m_prefix + route->path, route->handler}));
        }
    }
    return all;
}

} // namespace Vorn::Net::HttpRouter
