#pragma once

#include <chrono>
#include <string>
#include <Vorn/Net/HttpServer/Options.h>
#include <Vorn/Net/TcpServer/Connection.h>

namespace Vorn::IO {
class AbstractStream;
}
namespace Vorn::Net::Http {
class Response;
}
namespace Vorn::Net {
class IpAddress;
}
namespace Vorn::Net::Socket {
class SocketInputStream;
class SocketOutputStream;
} // namespace Vorn::Net::Socket

namespace Vorn::Net::HttpServer {

struct ConnectionInfo;
class Context;

/// One client of the HTTP server: reads requests, runs the chain, writes the responses, and
/// keeps the connection open while both sides want it and the client is not idle too long.
class VORN_API Connection : public Vorn::Net::TcpServer::Connection {
public:
    Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
               std::shared_ptr<Vorn::Net::Socket::TlsContext> tls, const Options& options);
    ~Connection() override;

private:
    void onExecuteProtocol() override;
    /// 503 with a short text and "Connection: close": the client's request was not served.
    void onStoppedBeforeStart() override;
    /// Complete request heads, the body each declares by its length skipped.
    int requestsIn(std::string_view sent) const override;
    /// Serves the connection's requests, one after the other, while it is kept alive.
    void handleConnection(ConnectionInfo& info);
    /// The time-outs, the deadline of the first request and the guard of every receive.
    void boundStreams(Vorn::Net::Socket::SocketInputStream& input, Vorn::Net::Socket::SocketOutputStream& output);
    /// A trusted proxy's client: the first forwarded address stands for the peer, in the request's
    /// connection info and in the log context of this thread.
    void takeForwardedAddress(Context& ctx, ConnectionInfo& info, const Vorn::Net::IpAddress& peer);
    /// The response's "Connection" header as the request's version and keep-alive wish ask.
    void setConnectionHeader(Context& ctx);
    /// Runs the handler chain and flushes its response; a request found bad meanwhile is refused.
    void serve(Context& ctx, Vorn::Net::Socket::SocketInputStream& input);
    void logProcessed(Context& ctx, std::chrono::steady_clock::time_point started,
                      Vorn::Net::Socket::SocketInputStream& input, Vorn::Net::Socket::SocketOutputStream& output);
    /// Reads one request head; a malformed one is answered with its status and the connection closes.
    void readRequest(Context& ctx, const std::shared_ptr<Vorn::Net::Socket::SocketInputStream>& input);
    /// Size limit and framing rules checked once the head is read (throws HttpException).
    void checkRequest(Context& ctx);
    /// Answers a request that cannot be served with its status and "Connection: close", then
    /// closes gracefully; errors of the peer going away are ignored.
    void refuse(Context& ctx, int status, const std::string& phrase, Vorn::Net::Socket::SocketInputStream& input);
    /// Stops sending, then reads and drops what the client still sends for a short while, so that
    /// the close does not turn into a reset that destroys the answer before the client read it.
    void lingeringClose(Vorn::Net::Socket::SocketInputStream& input);
    bool waitForNextRequest(Context& ctx, Vorn::Net::Socket::SocketInputStream& input);
    /// Context::setServing of the request under way.
    void markServing(Context& ctx, bool serving);
    /// Context::releaseServing of the request under way.
    void releaseServing();
    std::chrono::milliseconds keepAliveTimeout() const;
    std::chrono::milliseconds requestHeaderTimeout() const;
    std::chrono::milliseconds requestBodyTimeout() const;
    std::chrono::milliseconds sendTimeout() const;
    uint64_t requestBodyMinRate() const;
    int64_t maxRequestBodySize() const;

    const Options* m_options;
    bool m_servingRequest = false; // a handler marked the request under way (the protocol's thread only)
};

} // namespace Vorn::Net::HttpServer
