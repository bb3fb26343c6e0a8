#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <Vorn/Net/Http/Headers.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpClient/Options.h>
#include <Vorn/ThreadSafety.h>

namespace Vorn {
class Url;
}
namespace Vorn::IO {
class IStream;
}
namespace Vorn::Net::Socket {
class ActiveSocket;
class TlsContext;
} // namespace Vorn::Net::Socket

namespace Vorn::Net::HttpClient {

class ClientInputStream;
class ClientOutputStream;

/// A synchronous HTTP/1.1 client for one target (host, port, plain or TLS) at a time. It keeps the
/// connection open while the server allows it, reaches the target through a proxy's CONNECT tunnel
/// when configured, follows redirects when allowed, retries once after 401 or 407 through its
/// authentication providers, and throws a StatusCodeException (or subclass) for every status
/// outside 200-299. A returned response's body still reads from the connection; what the caller
/// leaves unread is drained (or the connection dropped) before the next request. A response head
/// is bounded as a whole by `headTimeout`, besides `timeout` per receive; a body the client gathers
/// whole (toString(), bodyJson()) by `bodyTimeout` and `maxBodySize`, one the caller reads as a
/// stream only per receive and by cancel(). One thread at a time, except cancel(); every call blocks
/// until the response head is read.
class VORN_API Client {
public:
    Client(std::string_view host, int port, bool secure, const Options& options);
    /// Target = the URL's host and port; secure exactly when the scheme is "https".
    Client(const Vorn::Url& url, const Options& options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Sends the request and returns the final 2xx response. The request is changed on the way:
    /// providers add their headers, a followed redirect replaces its target and Host, a 303 makes
    /// it a GET without body (so does a 301 or 302 to another origin a POST), and its body is
    /// rewound before it goes out again. A kept-alive
    /// connection the server closed is replaced before sending; once sent, a request whose answer
    /// never comes is sent again only when its method is idempotent (GET, HEAD, OPTIONS, TRACE,
    /// PUT, DELETE), any other fails with "Connection closed before the response".
    Vorn::Net::Http::Response request(Vorn::Net::Http::Request& request);

    Vorn::Net::Http::Response get(const std::string& path, const Vorn::Net::Http::Headers& headers = {},
                                  const std::string& body = {});
    Vorn::Net::Http::Response post(const std::string& path, const std::string& body,
                                   const Vorn::Net::Http::Headers& headers = {});
    Vorn::Net::Http::Response put(const std::string& path, const std::string& body,
                                  const Vorn::Net::Http::Headers& headers = {});
    Vorn::Net::Http::Response patch(const std::string& path, const std::string& body,
                                    const Vorn::Net::Http::Headers& headers = {});
    Vorn::Net::Http::Response del(const std::string& path, const Vorn::Net::Http::Headers& headers = {});

    /// Drops the connection; the TLS context stays for the next one.
    void close();
    /// From any thread: interrupts the call in progress, whose connection is dropped, and refuses
    /// every later one (BlockingOperationCanceledException), so a stop need not wait for a slow
    /// server. A connect still resolving or opening its socket ends when that step does.
    void cancel();
    /// Time-out of the open connection only (ignored while none is open); new connections use the
    /// option's value.
    Client& setTimeout(std::chrono::milliseconds timeout);
    /// The request as last written, with the providers' headers.
    const Vorn::Net::Http::Request& lastRequest() const { return m_lastRequest; }
    const Options& options() const { return m_options; }

private:
    Vorn::Net::Http::Response send(Vorn::Net::Http::Request& request, bool targetAuth);
    /// Reuses the kept-alive connection (true) or opens a new one with tunnel and TLS (false).
    bool connect();
    void throwIfCancelled();
    bool finishPreviousBody();
    void establishProxyTunnel();
    void establishSecureConnection();
    void writeRequest(const Vorn::Net::Http::Request& request);
    Vorn::Net::Http::Response readResponse(const Vorn::Net::Http::Request& request);
    /// Status line and headers; what breaks HTTP becomes MalformedResponseException.
    void readHead(Vorn::Net::Http::Response& response, const Vorn::Net::Http::Request& request);
    /// Puts the body behind `maxBodySize` and `bodyTimeout`, which bound it where it is gathered whole.
    void limitBody(const Vorn::Net::Http::Request& request, Vorn::Net::Http::Response& response);
    void handleRedirect(Vorn::Net::Http::Request& request, const Vorn::Net::Http::Response& response, bool& targetAuth);
    void handleUnauthorizedCode(Vorn::Net::Http::Request& request, const Vorn::Net::Http::Response& response,
                                bool retried, const std::shared_ptr<Authentication::IAuthProvider>& provider);
    Vorn::Net::Http::Response shorthand(const std::string& method, const std::string& path, const std::string& body,
                                        const Vorn::Net::Http::Headers& headers);
    /// The Host value of the target: the host (IPv6 literal in brackets) and a non-default port.
    std::string hostHeader() const;
    std::string origin() const;

    std::shared_ptr<Vorn::Net::Socket::TlsContext> m_tlsContext;
    // Replaced only by the calling thread, under m_socketMutex, so cancel() finds the live one.
    std::shared_ptr<Vorn::Net::Socket::ActiveSocket> m_socket;
    Vorn::Mutex m_socketMutex;
    bool m_cancelled VORN_GUARDED_BY(m_socketMutex) = false;
    std::shared_ptr<ClientInputStream> m_input;
    std::shared_ptr<ClientOutputStream> m_output;
    Options m_options;
    std::string m_host;
    int32_t m_port = 0;
    bool m_secure = false;
    bool m_keepAlive = false;
    Vorn::Net::Http::Request m_lastRequest;
    // The body of the last response, still on the connection until read to its end.
    std::shared_ptr<Vorn::IO::IStream> m_lastBody;
};

} // namespace Vorn::Net::HttpClient
