#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include <Vorn/Net/HttpRouter/Controller.h>
#include <Vorn/Net/HttpRouter/Matcher.h>
#include <Vorn/Net/HttpServer/IHandler.h>

namespace Vorn::Net::HttpRouter {

/// An HTTP handler that dispatches by path pattern and method; what matches no route goes on to
/// the next handler. Routes are added before serving; serving only reads, without a lock.
class VORN_API Router : public Vorn::Net::HttpServer::IHandler, public std::enable_shared_from_this<Router> {
public:
    Router();
    ~Router() override;

    /// Throws "Duplicate route" for a pattern and method already there, and the pattern errors.
    Router& add(std::shared_ptr<Route> route);
    /// Takes the controller's routes as they are now.
    Router& add(std::shared_ptr<Controller> controller);

    void handle(Vorn::Net::HttpServer::Context& ctx) override;

private:
    static std::string routeKey(void* patternId, const std::string& method);

    std::vector<std::shared_ptr<Controller>> m_controllers;
    Matcher m_matcher;
    std::unordered_map<std::string, std::shared_ptr<Route>> m_routes;
};

} // namespace Vorn::Net::HttpRouter
