#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpServer/ConnectionInfo.h>
#include <Vorn/Variant.h>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::Net::HttpServer {

class Connection;

/// What every handler receives for one request: the request, the response being built, the
/// connection, route parameters, free variables, the next handler, the response stream and a
/// log. It writes the response, at most once per request. Used by one thread at a time.
class VORN_API Context {
public:
    /// No response stream, no next handler, an in-memory log.
    Context();
    Context(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::IO::IStream> responseStream);
    Context(const Context&);
    Context(Context&&) noexcept;
    Context& operator=(const Context&);
    Context& operator=(Context&&) noexcept;
    ~Context();

    Vorn::Net::Http::Request& request() { return m_request; }
    Vorn::Net::Http::Response& response() { return m_response; }
    const ConnectionInfo& connectionInfo() const { return m_connection; }
    void setConnectionInfo(const ConnectionInfo& info) { m_connection = info; }
    std::unordered_map<std::string, Vorn::Variant>& parameters() { return m_parameters; }
    std::unordered_map<std::string, Vorn::Variant>& variables() { return m_variables; }

    /// Calls the next handler; does nothing when there is none.
    void next();
    void setNext(const std::function<void()>& next) { m_next = next; }
    const std::function<void()>& nextHandler() const { return m_next; }

    std::shared_ptr<Vorn::IO::IStream> responseStream() { return m_responseStream; }
    void setResponseStream(std::shared_ptr<Vorn::IO::IStream> stream) { m_responseStream = std::move(stream); }
    bool responseSent() const { return m_responseSent; }
    std::shared_ptr<Vorn::Log::ILog> log() const { return m_log; }

    /// The interim "100 Continue"; the request's own response is untouched.
    void sendContinue();
    /// Drains what is left of the request body, writes status line, headers and body, flushes,
    /// and leaves an empty body with "Content-Length: 0". A response that carries no body (to HEAD;
    /// 1xx, 204, 304) goes out as its head alone, whatever body it holds. The response counts as
    /// sent from its first byte on, also when writing it fails. Throws "HTTP headers already sent"
    /// on a second call and "No response stream" without a stream.
    void sendResponse();
    void sendResponse(const Vorn::Net::Http::Response& response);
    /// Writes a complete response (status line, headers, body) exactly as given.
    void sendResponse(Vorn::IO::IStream& rawResponse);

    /// A handler whose request changes something (a call made for the client) marks it: true once
    /// the request is read and the work begins, false once the work is done and before the response
    /// is sent. A stop of the server that comes meanwhile leaves the connection to send that
    /// response, so the client learns whether its request took effect; the response then waits at
    /// most a couple of seconds for the client, and the connection closes after it.
    void setServing(bool serving);
    /// For a handler that marks its request (setServing(true)) only until another party takes the
    /// work and answers through the handler at its own pace (a relay): unmarks it, so that a stop
    /// of the server cuts the connection as it cuts one never marked, a stop that came while it was
    /// marked at once.
    void releaseServing();
    /// For a handler that relays a response it takes from elsewhere, callable from any thread while
    /// the handler runs: the bytes the client has acknowledged on its connection so far (they grow
    /// while it takes what is sent, and stand still once a client that does not read is full); empty
    /// where the connection cannot tell.
    std::optional<uint64_t> clientBytesTaken() const;
    /// For a handler that holds a response for its client, callable from any thread while the
    /// handler runs: since when the connection has waited for its client to take what it sends,
    /// without progress (a slow reader's credit included, as the server judges connections that wait
    /// on their client); empty while it does not wait so, and outside a server's connection.
    std::optional<std::chrono::steady_clock::time_point> waitingToSendSince() const;
    /// Closes the client's connection from any thread while the handler runs: a send waiting on the
    /// client fails at once, and so does every later one. Does nothing outside a server's connection.
    void cutClient() const;
    /// For a handler that waits on another party before it answers, from the handler's thread:
    /// whether the client has ended its side of the connection (closed it, or shut its sending
    /// down), so that nobody waits for the answer. Never blocks; false outside a server's connection.
    bool clientLeft() const;
    /// Whether the client has gone for good (reset its connection: nothing sent reaches it); a client
    /// that only ended its sending is not gone. Never waits; false without a connection.
    bool clientGone() const;
    /// Expires once the connection the request came on is done with (its last request served, its
    /// client gone): a handler keeping something for the connection's next request drops it then.
    /// Empty outside a server's connection.
    std::weak_ptr<const void> connectionLife() const { return m_connectionLife; }
    /// Whether the server serving the request has been asked to stop. False outside a server's
    /// connection.
    bool serverStopping() const;

    /// Ready for the next request on the same connection: request, response and route parameters
    /// emptied, nothing sent yet; the variables, the log and the connection stay.
    void clearForNextRequest();

private:
    friend class Connection;

    void checkCanSend() const;
    void drainRequestBody();

    ConnectionInfo m_connection;
    Vorn::Net::Http::Request m_request;
    Vorn::Net::Http::Response m_response;
    std::unordered_map<std::string, Vorn::Variant> m_parameters;
    std::unordered_map<std::string, Vorn::Variant> m_variables;
    std::function<void()> m_next;
    std::shared_ptr<Vorn::IO::IStream> m_responseStream;
    bool m_responseSent = false;
    bool m_sentWithLength = false;           // the sent response's end is known: "Content-Length", or no body
    std::function<void(bool)> m_servingMark; // set by the connection serving the request
    std::function<void()> m_servingRelease;  // likewise
    std::function<std::optional<uint64_t>()> m_clientBytesTaken; // likewise
    std::function<void()> m_cutClient;                           // likewise
    std::function<bool()> m_clientLeft;                          // likewise
    std::function<bool()> m_clientGone;                          // likewise
    std::function<bool()> m_serverStopping;                      // likewise
    std::shared_ptr<const void> m_connectionLife;                // likewise
    /// Likewise.
    std::function<std::optional<std::chrono::steady_clock::time_point>()> m_waitingToSendSince;
    std::shared_ptr<Vorn::Log::ILog> m_log;
};

} // namespace Vorn::Net::HttpServer
