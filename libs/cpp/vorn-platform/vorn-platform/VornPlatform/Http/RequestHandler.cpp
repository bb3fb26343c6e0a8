#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IO/NamedPipeServerStream.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Async/Threads/Manager.h>
#include <VornPlatform/Http/RequestHandler.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <poll.h>

namespace VornPlatform::Http {

namespace {

using Clock = std::chrono::steady_clock;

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
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
            pollfd fd{m_pipe->handle(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) {
                throw Vorn::GenericException("HTTP request handler did not answer in time");
            }
            m_filled = m_pipe->read(m_buffer, sizeof m_buffer);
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
    std::shared_ptr<Vorn::IO::NamedPipeServerStream> m_pipe;
    Clock::time_point m_deadline;
    char m_buffer[16384];
    uint64_t m_head = 0;
    uint64_t m_filled = 0;
};

// A listening socket with a client waiting to be accepted.
bool connectionWaiting(const Vorn::IO::NamedPipeServerStream& pipe)
{
    pollfd fd{pipe.handle(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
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

    auto finished = std::make_shared<std::atomic<bool>>(false);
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
            finished->store(true);
        },
        std::string());

    // Both sockets connected, or the call over without them, or the time up. The connection state
    // decides a call that ended just as the plug-in connected.
    const auto connectDeadline = Clock::now() + m_limits.connect;
    for (;;) {
        const bool connected = (!requestPipe || connectionWaiting(*requestPipe)) && connectionWaiting(*responsePipe);
        if (connected) {
            break;
        }
        if (finished->load()) {
            if ((!requestPipe || connectionWaiting(*requestPipe)) && connectionWaiting(*responsePipe)) {
                break;
            }
            m_log->error("Request handler finished without connecting to the request/response pipe");
            answer(ctx, 502);
            return;
        }
        if (Clock::now() >= connectDeadline) {
            m_log->error("Request handler didn't connect to the request/response pipe in time");
            answer(ctx, 504);
            return;
        }
        std::vector<pollfd> fds;
        if (requestPipe) {
            fds.push_back({requestPipe->handle(), POLLIN, 0});
        }
        fds.push_back({responsePipe->handle(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
    }

    if (requestPipe) {
        // Closing after the last write ends the body for the plug-in; the bytes stay readable.
        ctx.request().body()->copy(*requestPipe);
        requestPipe.reset();
    }
    auto response = std::make_shared<DeadlineStream>(responsePipe, Clock::now() + m_limits.response);
    try {
        ctx.response().headers().clear();
        Vorn::Net::Http::Reader().readResponse(response, ctx.response());
    } catch (const std::exception& e) {
        m_log->error(Vorn::format("HTTP request handler gave no response | %s", e.what()));
        answer(ctx, 504);
        return;
    }
    ctx.sendResponse();
}

} // namespace VornPlatform::Http
