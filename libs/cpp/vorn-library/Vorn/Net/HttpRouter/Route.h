#pragma once

#include <memory>
#include <string>

namespace Vorn::Net::HttpServer {
class IHandler;
}

namespace Vorn::Net::HttpRouter {

/// One method and path pattern and the handler that answers them.
struct Route {
    std::string method;
    std::string path;
    std::shared_ptr<Vorn::Net::HttpServer::IHandler> handler;
};

} // namespace Vorn::Net::HttpRouter
