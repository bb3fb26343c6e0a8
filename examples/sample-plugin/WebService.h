#pragma once

#include <Vorn/Platform/StartableService.h>

#include <memory>

namespace Vorn::Net::HttpRouter {
class Router;
}

namespace Sample {

/// The startable service "SampleWeb": at its start it asks the host's "HttpServerManager" for an
/// HTTP server on loopback, port `httpPort` of the configuration's [sample] section (a free one
/// without it), whose requests come to its operation "handle"; GET /hello/{name} answers
/// "Hello, <name>!". A server that cannot open is logged as an Error. Its stop closes the server.
class WebService : public Vorn::Platform::StartableService {
public:
    WebService();

protected:
    void onStartService() override;
    void onStopService() override;

private:
    std::shared_ptr<Vorn::Net::HttpRouter::Router> m_router;
    int m_port = 0;
};

} // namespace Sample
