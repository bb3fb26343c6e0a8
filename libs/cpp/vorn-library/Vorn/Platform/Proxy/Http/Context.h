#pragma once

#include <memory>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Variant.h>

namespace Vorn::IO {
class NamedPipeClientStream;
}

namespace Vorn::Platform::Proxy::Http {

/// The plug-in half of an HTTP request the host handed over: built from the call's request JSON
/// inside the handler operation, it connects to the host's private sockets and presents the
/// request as an ordinary HTTP server context. The handler reads the body and answers with
/// sendResponse; the response travels back through the response socket. One thread.
class VORN_API Context : public Vorn::Net::HttpServer::Context {
public:
    /// Sockets are opened only inside this user's pipe folder and only under the names the host
    /// gives hand-off sockets; anything else throws before a connection is made.
    explicit Context(const Vorn::Variant& requestJson);
    Context(const Context&) = default;
    Context(Context&&) noexcept = default;
    Context& operator=(const Context&) = default;
    Context& operator=(Context&&) noexcept = default;
    ~Context();

private:
    Vorn::Variant m_requestJson;
    std::shared_ptr<Vorn::IO::NamedPipeClientStream> m_requestPipe;
    std::shared_ptr<Vorn::IO::NamedPipeClientStream> m_responsePipe;
};

} // namespace Vorn::Platform::Proxy::Http
