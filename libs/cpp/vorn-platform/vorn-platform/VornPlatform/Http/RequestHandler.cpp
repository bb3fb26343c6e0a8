#include <Vorn/Async/Event.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IO/NamedPipeServerStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Win32Exception.h>
#include <Vorn/Async/Threads/Manager.h>
#include <VornPlatform/Http/RequestHandler.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VornPlatform::Http {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kAccessDenied = 5;
constexpr int64_t kSmallBody = 16384;

// The plug-in's response, read with a deadline through a buffer (the HTTP reader takes the head
// byte by byte): a plug-in that stalls cannot hold the connection for ever.
class DeadlineStream : public Vorn::IO::AbstractStream {
public:
    DeadlineStream(std::shared_ptr<Vorn::IO::NamedPipeServerStream> pipe, Clock::time_point deadline)
        : m_pipe(std::move(pipe)), m_deadline(deadline)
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

private:
    // What is there already is taken without a wait; otherwise wait for more until the deadline.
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
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                throw Vorn::GenericException(Vorn::format("HTTP response socket failed | errno=%d", errno));
            }
            if (errno == EINTR) {
                continue;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now());
            pollfd fd{m_pipe->handle(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) {
                throw Vorn::GenericException("HTTP request handler did not answer in time");
            }
        }
    }

    std::shared_ptr<Vorn::IO::NamedPipeServerStream> m_pipe;
    Clock::time_point m_deadline;
    char m_buffer[16384];
    uint64_t m_head = 0;
    uint64_t m_filled = 0;
};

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

void answer(Vorn::Net::HttpServer::Context& ctx, int status)
{
    ctx.response().setStatusCode(status, true);
    ctx.response().clearBody();
    ctx.response().headers().set("Connection", "close");
    ctx.sendResponse();
}

} // namespace

RequestHandler::RequestHandler(std::shared_ptr<Vorn::Log::ILog> log,
                               std::shared_ptr<Vorn::Async::Threads::Manager> threads,
                               std::shared_ptr<Plugins::ServiceProxy> service, std::string operation, Limits limits)
    : m_log(std::move(log)), m_threads(std::move(threads)), m_service(std::move(service)),
      m_operation(std::move(operation)), m_limits(limits)
{
}

RequestHandler::~RequestHandler() = default;

void RequestHandler::handle(Vorn::Net::HttpServer::Context& ctx)
{
    const auto& connection = ctx.connectionInfo();
    const std::string client = connection.clientIpAddress.toString();
    // The socket names carry a random part of the pipe stream besides address and port.
    std::shared_ptr<Vorn::IO::NamedPipeServerStream> requestPipe;
    if (ctx.request().hasBody()) {
        requestPipe = std::make_shared<Vorn::IO::NamedPipeServerStream>(
            Vorn::format("vorn-http-request-%s-%d", client.c_str(), connection.clientPort));
    }
    auto responsePipe = std::make_shared<Vorn::IO::NamedPipeServerStream>(
        Vorn::format("vorn-http-response-%s-%d", client.c_str(), connection.clientPort));

    Vorn::Json::Object params;
    params.addJson("request", ctx.request().toJson());
    params.add("pipeResponse", responsePipe->name());
    Vorn::Json::Object peer;
    peer.add("secure", connection.secure);
    peer.add("clientIpAddress", client);
    peer.add("clientPort", connection.clientPort);
    peer.add("serverPort", connection.serverPort);
    params.addJson("connection", peer.toJson());
    if (requestPipe) {
        params.add("pipeRequest", requestPipe->name());
    }

    // Set when the plug-in's call is over: its descriptor is polled beside the sockets.
    auto finished = std::make_shared<Vorn::Async::Event>(true);
    const std::string logContext = Vorn::Log::ThreadContext::context();
    const int32_t logSubsystem = Vorn::Log::ThreadContext::subsystem();
    m_threads->start(
        [service = m_service, operation = m_operation, text = params.toJson(), log = m_log, finished, logContext,
         logSubsystem] {
            Vorn::Log::ThreadContext scope(logContext, logSubsystem);
            try {
                service->call(operation, text);
            } catch (const std::exception& e) {
                log->error(Vorn::format("HTTP request handler failed | %s", e.what()));
            }
            finished->set();
        },
        std::string());

    // Both sockets connected, or the call over without them, or the time up. The connection state
    // decides a call that ended just as the plug-in connected: its clients are queued by then.
    const auto connectDeadline = Clock::now() + m_limits.connect;
    bool responseWaiting = false;
    bool requestWaiting = !requestPipe;
    bool callOver = false;
    while (!(responseWaiting && requestWaiting)) {
        // Once the call is over its clients are queued already: a last look at the sockets decides.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(connectDeadline - Clock::now());
        const int timeout = callOver ? 0 : static_cast<int>(std::max<int64_t>(left.count(), 0));
        pollfd fds[3] = {{responseWaiting ? -1 : responsePipe->handle(), POLLIN, 0},
                         {callOver ? -1 : finished->fd(), POLLIN, 0},
                         {requestWaiting ? -1 : requestPipe->handle(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        responseWaiting = responseWaiting || accepted(*m_log, *responsePipe, fds[0]);
        requestWaiting = requestWaiting || accepted(*m_log, *requestPipe, fds[2]);
        if (responseWaiting && requestWaiting) {
            break;
        }
        if (callOver || ready < 0) {
            m_log->error("Request handler finished without connecting to the request/response pipe");
            answer(ctx, 502);
            return;
        }
        callOver = (fds[1].revents & POLLIN) != 0;
        if (!callOver && Clock::now() >= connectDeadline) {
            m_log->error("Request handler didn't connect to the request/response pipe in time");
            answer(ctx, 504);
            return;
        }
    }

    if (requestPipe) {
        // Closing after the last write ends the body for the plug-in; the bytes stay readable.
        ctx.request().body()->copy(*requestPipe);
        requestPipe.reset();
    }
    auto response = std::make_shared<DeadlineStream>(responsePipe, Clock::now() + m_limits.response);
    try {
        // The connection's own answer to the client's Connection header holds over the plug-in's.
        const std::string decided = ctx.response().headers().get("Connection", std::string());
        ctx.response().headers().clear();
        Vorn::Net::Http::Reader().readResponse(response, ctx.response());
        if (!decided.empty() && (decided == "close" || !ctx.response().headers().isSet("Connection"))) {
            ctx.response().headers().set("Connection", decided);
        }
        // A small body goes out in one write with the head: read it here, within the time limit.
        const std::optional<int64_t> length = ctx.response().headers().contentLength();
        if (length && *length > 0 && *length <= kSmallBody) {
            std::string body = ctx.response().body()->toString();
            if (static_cast<int64_t>(body.size()) != *length) {
                throw Vorn::GenericException("Response body is shorter than its Content-Length");
            }
            ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(std::move(body), true));
        }
    } catch (const std::exception& e) {
        m_log->error(Vorn::format("HTTP request handler gave no response | %s", e.what()));
        answer(ctx, 504);
        return;
    }
    ctx.sendResponse();
}

} // namespace VornPlatform::Http
