#pragma once

#include <Vorn/Platform/StartableService.h>

#include <memory>

namespace Vorn::Net::HttpRouter {
class Router;
}

namespace Sample {

/// The startable service "SampleWeb": at its start it asks the host's "HttpServerManager" for an
/// HTTP server on loopback, port `httpPort` of the configuration's [sample] section (8090 without
/// it), whose requests come to its operation "handle"; GET /hello/{name} answers "Hello, <name>!".
/// Its stop closes the server.
class WebService : public Vorn::Platform::StartableService {
public:
    static constexpr int defaultPort = 8090;

    WebService();

protected:
    void onStartService() override;
    void onStopService() override;

private:
    std::shared_ptr<Vorn::Net::HttpRouter::Router> m_router;
    int m_port = 0;
};

} // namespace Sample
