#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/TcpServer/Options.h>

namespace Vorn::Net::HttpServer {

class IHandler;

/// The HTTP server's settings: the TCP server's, plus the keep-alive loop's.
struct Options : public Vorn::Net::TcpServer::Options {
    /// How long an idle keep-alive connection waits for its next request; 0 takes the default.
    std::chrono::milliseconds keepAliveTimeout{5000};
    /// How long the request line and headers of one request may take in all, however slowly
    /// they trickle in (the first request's time counts from the connection); 0 takes the default.
    std::chrono::milliseconds requestHeaderTimeout{30000};
    /// How long one receive of a request body (read by a handler, or drained after it) may wait
    /// for data, as nginx's client_body_timeout; 0 takes the default.
    std::chrono::milliseconds requestBodyTimeout{60000};
    /// The least average rate of a request body, in bytes a second, after its first
    /// requestBodyTimeout: a body trickled in is bounded as a whole (requestBodyTimeout plus a
    /// second for every this many bytes), as Apache's mod_reqtimeout MinRate; 0 takes the default.
    uint64_t requestBodyMinRate{500};
    /// How long one send of a response may wait for the client to take data, as nginx's
    /// send_timeout; 0 takes the default.
    std::chrono::milliseconds sendTimeout{60000};
    /// The largest request body taken; a larger one gets 413 (before any of it is read when its
    /// length is declared); 0 takes the default.
    int64_t maxRequestBodySize{100LL * 1024 * 1024};
    /// Peers whose "X-Forwarded-For" names the client; from any other peer the header is ignored.
    std::vector<Vorn::Net::IpAddress> trustedProxies;
    Vorn::Net::Http::ReaderLimits readerLimits;
    /// The user's handler; it must be set.
    std::shared_ptr<IHandler> handler;

    static constexpr std::chrono::milliseconds kDefaultKeepAliveTimeout{5000};
    static constexpr std::chrono::milliseconds kDefaultRequestHeaderTimeout{30000};
    static constexpr std::chrono::milliseconds kDefaultRequestBodyTimeout{60000};
    static constexpr std::chrono::milliseconds kDefaultSendTimeout{60000};
    static constexpr uint64_t kDefaultRequestBodyMinRate{500};
    static constexpr int64_t kDefaultMaxRequestBodySize{100LL * 1024 * 1024};
};

} // namespace Vorn::Net::HttpServer
