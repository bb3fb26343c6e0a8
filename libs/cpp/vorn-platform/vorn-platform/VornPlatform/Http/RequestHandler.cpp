#include <Vorn/Async/Event.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IO/NamedPipeServerStream.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/RateLimit.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Win32Exception.h>
#include <VornPlatform/Http/RequestHandler.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace VornPlatform::Http {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kAccessDenied = 5;
constexpr int64_t kSmallBody = 16384;
constexpr int kMaxInterimHeads = 16;

// The plug-in stopped making progress: the client gets a 504, any other failure of the
// plug-in's side a 502.
class HandOffTimeout : public Vorn::GenericException {
public:
    using GenericException::GenericException;
};

// Waits until the descriptor is ready for `events` or the limit passes (HandOffTimeout).
void waitReady(int fd, short events, std::chrono::milliseconds limit, const char* what)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd polled{fd, events, 0};
        const int ready = left.count() > 0 ? ::poll(&polled, 1, static_cast<int>(left.count())) : 0;
        if (ready > 0) {
            return;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw Vorn::GenericException(Vorn::format("HTTP hand-off socket failed | errno=%d", errno));
        }
        throw HandOffTimeout(what);
    }
}

// The plug-in's response, read through a buffer (the HTTP reader takes the head byte by byte).
// Until the head is read the whole head has one deadline; after it each read of the body may wait
// for the idle limit, so a body that keeps coming is never cut, however long it takes.
class ResponseSource : public Vorn::IO::AbstractStream {
public:
    ResponseSource(std::shared_ptr<Vorn::IO::NamedPipeServerStream> pipe, std::chrono::milliseconds limit)
        : m_pipe(std::move(pipe)), m_limit(limit), m_headDeadline(Clock::now() + limit)
    {
    }
    int capabilities() const override { return Vorn::IO::StreamCapability::Read; }
    uint64_t read(void* buffer, uint64_t size) override
    {
        if (m_head == m_filled) {
            m_filled = fill();
            m_head = 0;
            if (m_filled == 0) {
                return 0;
            }
        }
        const uint64_t count = std::min<uint64_t>(size, m_filled - m_head);
        std::memcpy(buffer, m_buffer + m_head, count);
        m_head += count;
        return count;
    }
    void flush() override {}
    /// The head is read: from now on each read waits at most the idle limit.
    void headDone() { m_headDeadline.reset(); }

private:
    // What is there already is taken without a wait; otherwise wait for more.
    uint64_t fill()
    {
        for (;;) {
            const ssize_t n = ::recv(m_pipe->handle(), m_buffer, sizeof m_buffer, MSG_DONTWAIT);
            if (n >= 0) {
                return static_cast<uint64_t>(n);
            }
            if (errno == ECONNRESET) {
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                throw Vorn::GenericException(Vorn::format("HTTP response socket failed | errno=%d", errno));
            }
            if (m_headDeadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*m_headDeadline - Clock::now());
                waitReady(m_pipe->handle(), POLLIN, std::max(left, std::chrono::milliseconds(0)),
                          "HTTP request handler did not answer in time");
            } else {
                waitReady(m_pipe->handle(), POLLIN, m_limit, "HTTP request handler stopped sending its response");
            }
        }
    }

    std::shared_ptr<Vorn::IO::NamedPipeServerStream> m_pipe;
    std::chrono::milliseconds m_limit;
    std::optional<Clock::time_point> m_headDeadline;
    char m_buffer[16384];
    uint64_t m_head = 0;
    uint64_t m_filled = 0;
};

// A chunked response body passed on as the plug-in writes it: what each read of the decoded body
// gives goes to the client as one chunk, so nothing waits for a full buffer. The plug-in's chunk
// extensions and trailer are dropped on the way.
class ChunkRelay : public Vorn::IO::AbstractStream {
public:
    explicit ChunkRelay(std::shared_ptr<Vorn::IO::IStream> decoded) : m_decoded(std::move(decoded)) {}
    int capabilities() const override { return Vorn::IO::StreamCapability::Read; }
    void flush() override {}
    uint64_t read(void* buffer, uint64_t size) override
    {
        if (m_offset == m_pending.size()) {
            if (m_done || size == 0) {
                return 0;
            }
            nextChunk();
        }
        const uint64_t count = std::min<uint64_t>(size, m_pending.size() - m_offset);
        std::memcpy(buffer, m_pending.data() + m_offset, count);
        m_offset += count;
        return count;
    }

private:
    void nextChunk()
    {
        m_data.resize(65536);
        const uint64_t count = m_decoded->read(m_data.data(), m_data.size());
        m_pending.clear();
        m_offset = 0;
        if (count == 0) {
            m_pending = "0\r\n\r\n";
            m_done = true;
            return;
        }
        m_pending.append(Vorn::format("%llx\r\n", static_cast<unsigned long long>(count)));
        m_pending.append(m_data.data(), count);
        m_pending.append("\r\n");
    }

    std::shared_ptr<Vorn::IO::IStream> m_decoded;
    std::vector<char> m_data;
    std::string m_pending; // the next chunk for the client, from m_offset on
    size_t m_offset = 0;
    bool m_done = false;
};

// The plug-in's response body failed after its head went to the client: framing, an early end,
// the idle limit. Told apart from a failure of the client's own connection.
class BrokenResponse : public Vorn::GenericException {
public:
    using GenericException::GenericException;
};

// The plug-in's response body on its way to the client; any failure to read it is a BrokenResponse
// that says how much had gone.
class PluginBody : public Vorn::IO::AbstractStream {
public:
    explicit PluginBody(std::shared_ptr<Vorn::IO::IStream> body) : m_body(std::move(body)) {}
    int capabilities() const override { return Vorn::IO::StreamCapability::Read; }
    void flush() override {}
    uint64_t read(void* buffer, uint64_t size) override
    {
        try {
            const uint64_t count = m_body->read(buffer, size);
            m_passed += count;
            return count;
        } catch (const std::exception& e) {
            throw BrokenResponse(
                Vorn::format("passed=%llu | error=%s", static_cast<unsigned long long>(m_passed), e.what()));
        }
    }

private:
    std::shared_ptr<Vorn::IO::IStream> m_body;
    uint64_t m_passed = 0;
};

// Hands the request body to the plug-in; each part must be taken within the idle limit. A plug-in
// that closes its end has answered without the rest of the body: the copy ends there.
void copyBody(Vorn::IO::IStream& body, Vorn::IO::NamedPipeServerStream& pipe, std::chrono::milliseconds limit)
{
    std::vector<char> buffer(65536);
    while (const uint64_t count = body.read(buffer.data(), buffer.size())) {
        uint64_t done = 0;
        while (done < count) {
            const ssize_t n = ::send(pipe.handle(), buffer.data() + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<uint64_t>(n);
            } else if (errno == EPIPE || errno == ECONNRESET) {
                return;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitReady(pipe.handle(), POLLOUT, limit, "HTTP request handler did not take the request body in time");
            } else if (errno != EINTR) {
                throw Vorn::GenericException(Vorn::format("HTTP request socket failed | errno=%d", errno));
            }
        }
    }
}

// Takes the client waiting on the socket, if any. Somebody under another user is refused and
// the socket waits on for the plug-in.
bool accepted(Vorn::Log::ILog& log, Vorn::IO::NamedPipeServerStream& pipe, const pollfd& polled)
{
    if ((polled.revents & POLLIN) == 0) {
        return false;
    }
    try {
        pipe.waitForConnection();
        return true;
    } catch (const Vorn::Win32Exception& e) {
        if (e.code() != kAccessDenied) {
            throw;
        }
        log.warning(Vorn::format("Refused a stranger on an HTTP hand-off socket | path=%s", pipe.name().c_str()));
        return false;
    }
}

// The plug-in's status line and headers in place of the response's own, except that the
// connection's answer to the client's Connection header holds over the plug-in's. Interim answers
// (100, 102, 103) are not the response: they are dropped and the next head read, all of them within
// the one deadline of the head. A switch of protocols cannot pass through the hand-off, and a status
// outside 100-599 is no HTTP answer.
void readHead(Vorn::Net::Http::Response& response, const std::shared_ptr<ResponseSource>& source)
{
    const std::string decided = response.headers().get("Connection", std::string());
    for (int interim = 0;; ++interim) {
        response.headers().clear();
        Vorn::Net::Http::Reader().readResponse(source, response);
        const int status = response.statusCode();
        if (status < 100 || status > 599 || status == 101) {
            throw Vorn::GenericException(
                Vorn::format("HTTP request handler answered a status it cannot | status=%d", status));
        }
        if (status >= 200) {
            break;
        }
        if (interim == kMaxInterimHeads) {
            throw Vorn::GenericException("HTTP request handler sent too many interim responses");
        }
    }
    source->headDone();
    if (!decided.empty() && (decided == "close" || !response.headers().isSet("Connection"))) {
        response.headers().set("Connection", decided);
    }
}

// A response that carries no body (to HEAD; 1xx, 204, 304) takes none from the plug-in, whatever
// its headers announce, and they go to the client as they are. A chunked body is relayed as it
// comes; a small body goes out in one write with the head, so it is read here; any other body is
// read as the response is sent. A client of HTTP/1.0 knows no chunks: it gets the body as it is,
// ended by the end of the connection. Either way a relay of unknown length ends the connection,
// and says so.
void prepareBody(Vorn::Net::Http::Response& response, const Vorn::Net::Http::Request& request)
{
    const std::string& requestMethod = request.method();
    if (Vorn::Net::Http::Response::isBodyless(requestMethod, response.statusCode())) {
        const std::optional<std::string> length =
            response.headers().isSet(Vorn::Net::Http::Headers::CONTENT_LENGTH)
                ? std::optional(response.headers().get(Vorn::Net::Http::Headers::CONTENT_LENGTH, std::string()))
                : std::nullopt;
        response.setBody(std::make_shared<Vorn::IO::NullStream>());
        response.headers().erase(Vorn::Net::Http::Headers::CONTENT_LENGTH);
        if (length) {
            response.headers().set(Vorn::Net::Http::Headers::CONTENT_LENGTH, *length);
        }
        return;
    }
    const std::optional<int64_t> length = response.headers().contentLength();
    if (response.headers().isSet("Transfer-Encoding")) {
        response.headers().erase(Vorn::Net::Http::Headers::CONTENT_LENGTH);
        response.headers().setKeepAlive(false);
        if (request.version().minor() == 0) {
            response.headers().erase("Transfer-Encoding");
            response.setBody(std::make_shared<PluginBody>(response.body()));
        } else {
            response.setBody(std::make_shared<PluginBody>(std::make_shared<ChunkRelay>(response.body())));
        }
    } else if (length && *length > 0 && *length <= kSmallBody) {
        std::string body = response.body()->toString();
        if (static_cast<int64_t>(body.size()) != *length) {
            throw Vorn::GenericException("Response body is shorter than its Content-Length");
        }
        response.setBody(std::make_shared<Vorn::IO::StringStream>(std::move(body), true));
    } else {
        response.setBody(std::make_shared<PluginBody>(response.body()));
    }
}

// The records a client can cause once per request, a few a second at most.
void writeLimited(Vorn::Log::ILog& log, Vorn::Log::RateLimit& limit, Vorn::Log::Level level, const std::string& message)
{
    if (const auto line = limit.admit(message)) {
        log.log(level, *line, {}, Vorn::Log::DataType::None, nullptr, 0);
    }
}

// A gateway error of our own: nothing the plug-in may have sent of its head goes with it.
void answer(Vorn::Net::HttpServer::Context& ctx, int status)
{
    ctx.response().clear();
    ctx.response().setStatusCode(status, true);
    ctx.response().headers().set("Connection", "close");
    ctx.sendResponse();
}

} // namespace

RequestHandler::RequestHandler(std::shared_ptr<Vorn::Log::ILog> log,
                               std::shared_ptr<Vorn::Async::Threads::Manager> threads, ServiceLookup service,
                               std::string operation, Limits limits)
    : m_log(std::move(log)), m_threads(std::move(threads)), m_service(std::move(service)),
      m_operation(std::move(operation)), m_limits(limits), m_logLimit(std::make_shared<Vorn::Log::RateLimit>())
{
}

void RequestHandler::logLimited(Vorn::Log::Level level, const std::string& message) const
{
    writeLimited(*m_log, *m_logLimit, level, message);
}

/// Marks the exchange given up unless it was answered in full: the plug-in's call, which may run
/// on, then fails on the sockets closed under it (a broken pipe) because of that, not on its own.
/// Ends before the sockets do, so the mark is there when the call finds them closed.
struct RequestHandler::ExchangeEnd {
    std::shared_ptr<std::atomic<bool>> givenUp = std::make_shared<std::atomic<bool>>(false);
    bool answered = false;
    ~ExchangeEnd()
    {
        if (!answered) {
            givenUp->store(true);
        }
    }
};

RequestHandler::~RequestHandler() = default;

struct RequestHandler::Sockets {
    std::shared_ptr<Vorn::IO::NamedPipeServerStream> request; ///< none for a request without a body
    std::shared_ptr<Vorn::IO::NamedPipeServerStream> response;
};

void RequestHandler::handle(Vorn::Net::HttpServer::Context& ctx)
{
    const std::shared_ptr<Plugins::ServiceProxy> service = m_service();
    if (!service) {
        logLimited(Vorn::Log::Level::Error, "HTTP request handler service is not registered");
        answer(ctx, 502);
        return;
    }
    Sockets sockets = openSockets(ctx);
    ExchangeEnd exchange;
    const std::shared_ptr<Vorn::Async::Event> finished =
        startCall(service, callParameters(ctx, sockets), exchange.givenUp);
    int failure = awaitConnections(sockets, *finished);
    if (failure == 0) {
        failure = passBody(ctx, sockets);
    }
    if (failure == 0) {
        failure = takeResponse(ctx, sockets);
    }
    if (failure != 0) {
        answer(ctx, failure);
        return;
    }
    try {
        ctx.sendResponse();
        exchange.answered = true;
    } catch (const BrokenResponse& e) {
        // The head is out: no status can follow it. The client learns of the failure from its
        // connection ending before the response does.
        logLimited(Vorn::Log::Level::Error,
                   Vorn::format("HTTP request handler broke off its response; the client's connection is closed | %s",
                                e.what()));
        ctx.response().headers().setKeepAlive(false);
    }
}

RequestHandler::Sockets RequestHandler::openSockets(Vorn::Net::HttpServer::Context& ctx)
{
    const auto& connection = ctx.connectionInfo();
    const std::string client = connection.clientIpAddress.toString();
    // The socket names carry a random part of the pipe stream besides address and port.
    Sockets sockets;
    if (ctx.request().hasBody()) {
        sockets.request = std::make_shared<Vorn::IO::NamedPipeServerStream>(
            Vorn::format("vorn-http-request-%s-%d", client.c_str(), connection.clientPort));
    }
    sockets.response = std::make_shared<Vorn::IO::NamedPipeServerStream>(
        Vorn::format("vorn-http-response-%s-%d", client.c_str(), connection.clientPort));
    return sockets;
}

std::string RequestHandler::callParameters(Vorn::Net::HttpServer::Context& ctx, const Sockets& sockets)
{
    const auto& connection = ctx.connectionInfo();
    Vorn::Json::Object params;
    params.addJson("request", ctx.request().toJson());
    params.add("pipeResponse", sockets.response->name());
    Vorn::Json::Object peer;
    peer.add("secure", connection.secure);
    peer.add("clientIpAddress", connection.clientIpAddress.toString());
    peer.add("clientPort", connection.clientPort);
    peer.add("serverPort", connection.serverPort);
    params.addJson("connection", peer.toJson());
    if (sockets.request) {
        params.add("pipeRequest", sockets.request->name());
    }
    return params.toJson();
}

std::shared_ptr<Vorn::Async::Event> RequestHandler::startCall(std::shared_ptr<Plugins::ServiceProxy> service,
                                                              std::string params,
                                                              std::shared_ptr<std::atomic<bool>> givenUp) const
{
    // Set when the plug-in's call is over: its descriptor is polled beside the sockets.
    auto finished = std::make_shared<Vorn::Async::Event>(true);
    const std::string logContext = Vorn::Log::ThreadContext::context();
    const int32_t logSubsystem = Vorn::Log::ThreadContext::subsystem();
    m_threads->start(
        [service = std::move(service), operation = m_operation, text = std::move(params), log = m_log,
         limit = m_logLimit, finished, logContext, logSubsystem, givenUp = std::move(givenUp)] {
            Vorn::Log::ThreadContext scope(logContext, logSubsystem);
            try {
                service->call(operation, text);
            } catch (const std::exception& e) {
                // A client that left (or an exchange the host cut) is no failure of the handler.
                if (givenUp->load()) {
                    writeLimited(
                        *log, *limit, Vorn::Log::Level::Notice,
                        Vorn::format("HTTP request handler ended after its exchange was given up | %s", e.what()));
                } else {
                    writeLimited(*log, *limit, Vorn::Log::Level::Error,
                                 Vorn::format("HTTP request handler failed | %s", e.what()));
                }
            }
            finished->set();
        },
        std::string());
    return finished;
}

int RequestHandler::awaitConnections(const Sockets& sockets, const Vorn::Async::Event& finished) const
{
    // Both sockets connected, or the call over without them, or the time up. The connection state
    // decides a call that ended just as the plug-in connected: its clients are queued by then.
    const auto connectDeadline = Clock::now() + m_limits.connect;
    bool responseWaiting = false;
    bool requestWaiting = !sockets.request;
    bool callOver = false;
    for (;;) {
        // Once the call is over its clients are queued already: a last look at the sockets decides.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(connectDeadline - Clock::now());
        const int timeout = callOver ? 0 : static_cast<int>(std::max<int64_t>(left.count(), 0));
        pollfd fds[3] = {{responseWaiting ? -1 : sockets.response->handle(), POLLIN, 0},
                         {callOver ? -1 : finished.fd(), POLLIN, 0},
                         {requestWaiting ? -1 : sockets.request->handle(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        responseWaiting = responseWaiting || accepted(*m_log, *sockets.response, fds[0]);
        requestWaiting = requestWaiting || accepted(*m_log, *sockets.request, fds[2]);
        if (responseWaiting && requestWaiting) {
            return 0;
        }
        if (callOver || ready < 0) {
            logLimited(Vorn::Log::Level::Error,
                       "Request handler finished without connecting to the request/response pipe");
            return 502;
        }
        callOver = (fds[1].revents & POLLIN) != 0;
        if (!callOver && Clock::now() >= connectDeadline) {
            logLimited(Vorn::Log::Level::Error, "Request handler didn't connect to the request/response pipe in time");
            return 504;
        }
    }
}

int RequestHandler::passBody(Vorn::Net::HttpServer::Context& ctx, Sockets& sockets) const
{
    if (!sockets.request) {
        return 0;
    }
    try {
        copyBody(*ctx.request().body(), *sockets.request, m_limits.response);
    } catch (const HandOffTimeout& e) {
        logLimited(Vorn::Log::Level::Error, Vorn::format("HTTP request handler gave no response | %s", e.what()));
        return 504;
    }
    // Closing after the last write ends the body for the plug-in; the bytes stay readable.
    sockets.request.reset();
    return 0;
}

int RequestHandler::takeResponse(Vorn::Net::HttpServer::Context& ctx, const Sockets& sockets) const
{
    auto source = std::make_shared<ResponseSource>(sockets.response, m_limits.response);
    try {
        readHead(ctx.response(), source);
        prepareBody(ctx.response(), ctx.request());
    } catch (const HandOffTimeout& e) {
        logLimited(Vorn::Log::Level::Error, Vorn::format("HTTP request handler gave no response | %s", e.what()));
        return 504;
    } catch (const std::exception& e) {
        logLimited(Vorn::Log::Level::Error, Vorn::format("HTTP request handler gave no response | %s", e.what()));
        return 502;
    }
    return 0;
}

} // namespace VornPlatform::Http
