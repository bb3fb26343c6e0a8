#pragma once

#include <memory>
#include <string>
#include <vector>
#include <Vorn/Export.h>
#include <Vorn/Net/HttpRouter/Route.h>

namespace Vorn::Net::HttpRouter {

/// A group of routes; its prefix goes in front of the routes of its sub-controllers.
class VORN_API Controller : public std::enable_shared_from_this<Controller> {
public:
    explicit Controller(const std::string& prefix);
    Controller& add(std::shared_ptr<Controller> sub);
    Controller& add(std::shared_ptr<Route> route);
    const std::vector<std::shared_ptr<Route>>& routes() const { return m_routes; }
    /// Its own routes unchanged, then those of the sub-controllers under this prefix.
    std::vector<std::shared_ptr<Route>> routesTransitive() const;

private:
    std::string m_prefix;
    std::vector<std::shared_ptr<Route>> m_routes;
    std::vector<std::shared_ptr<Controller>> m_controllers;
};

} // namespace Vorn::Net::HttpRouter
