#include <Vorn/Async/CallAbandonment.h>
#include <Vorn/Async/Event.h>
#include <Vorn/Async/ProcessPool/ProcessPoolException.h>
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
#include <Vorn/System/LibraryThread.h>
#include <Vorn/ThreadSafety.h>
#include <Vorn/Win32Exception.h>
#include <VornPlatform/Http/RequestHandler.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace VornPlatform::Http {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kAccessDenied = 5;
constexpr int64_t kSmallBody = 16384;
constexpr int kMaxInterimHeads = 16;
/// What the host holds of responses whose clients take them slower than their plug-ins write them,
/// so that a plug-in's worker (a PHP worker above all) is not held at the pace of an outside client:
/// so much of one response, and so much of all of them together: at the default of 50 connection
/// workers a server's responses all fit. Each response may hold one step whatever the others hold,
/// so it keeps moving.
constexpr uint64_t kHeldPerResponse = 4 * 1024 * 1024;
constexpr uint64_t kHeldInAll = 256 * 1024 * 1024;
constexpr uint64_t kHoldStep = 64 * 1024;
/// How long a client may take nothing while its response holds all it may and the plug-in has more.
constexpr std::chrono::seconds kClientPatience{5};
/// How often a relay whose client takes nothing looks whether it took some meanwhile.
constexpr std::chrono::milliseconds kClientLook{100};
/// What a step returns when the client has left: nobody is answered.
constexpr int kClientLeft = -1;

std::atomic<uint64_t> g_heldInAll{0};

// The plug-in stopped making progress: the client gets a 504, any other failure of the
// plug-in's side a 502.
class HandOffTimeout : public Vorn::GenericException {
public:
    using GenericException::GenericException;
};

// What poll() may wait of `left`: a limit of weeks or more (no limit is the longest duration) is
// waited a part at a time.
int pollTimeout(std::chrono::milliseconds left)
{
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Waits until the descriptor is ready for `events` or the limit passes (HandOffTimeout).
void waitReady(int fd, short events, std::chrono::milliseconds limit, const char* what)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw HandOffTimeout(what);
        }
        pollfd polled{fd, events, 0};
        const int ready = ::poll(&polled, 1, pollTimeout(left));
        if (ready > 0) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            throw Vorn::GenericException(Vorn::format("HTTP hand-off socket failed | errno=%d", errno));
        }
        // Interrupted, or a part of a long limit waited: the clock decides.
    }
}

// The client left while the plug-in's answer was awaited: nobody is answered.
class ClientLeft : public Vorn::GenericException {
public:
    using GenericException::GenericException;
};

// The client took none of its response in time and was cut off: no failure of the plug-in's.
class ClientCutOff : public Vorn::GenericException {
public:
    using GenericException::GenericException;
};

// The response's socket is read ahead of the client: what the plug-in writes is held here while the
// client takes it slower, up to the budgets above, so a plug-in whose response fits them is done
// with it at its own pace. Once a response holds all it may, the plug-in waits for the client; a
// client that takes nothing for its patience meanwhile is cut off, with a record, and the plug-in's
// socket closed, so its worker is free again. What the client takes counts by the bytes its
// connection acknowledges (a slow reader's progress shows there long before a send completes), and
// by what it takes from here.
class ResponseSpool {
public:
    struct Client {
        std::function<std::optional<uint64_t>()> bytesTaken;
        std::function<void()> cut;
    };
    using Record = std::function<void(const std::string&)>;

    ResponseSpool(std::shared_ptr<Vorn::IO::NamedPipeServerStream> pipe, std::chrono::milliseconds limit, Client client,
                  Record record, std::shared_ptr<std::atomic<bool>> givenUp)
        : m_pipe(std::move(pipe)), m_limit(limit), m_client(std::move(client)), m_record(std::move(record)),
          m_givenUp(std::move(givenUp))
    {
        m_thread = Vorn::System::LibraryThread::start(Vorn::Platform::Caller::unknown(), "", [this] { pump(); });
    }
    ~ResponseSpool() { finish(); }
    ResponseSpool(const ResponseSpool&) = delete;
    ResponseSpool& operator=(const ResponseSpool&) = delete;

    /// What the plug-in wrote next; 0 at its end. Waits for the plug-in, never for the client.
    uint64_t read(void* buffer, uint64_t size)
    {
        Vorn::MutexLock lock(m_mutex);
        m_changed.wait(lock.native(),
                       [this]() VORN_REQUIRES(m_mutex) { return m_held > 0 || m_ended || m_failure || m_cut; });
        if (m_cut) {
            throw ClientCutOff("the client took none of its response in time");
        }
        if (m_held == 0) {
            if (m_failure) {
                std::rethrow_exception(m_failure);
            }
            return 0;
        }
        uint64_t count = 0;
        while (count < size && !m_chunks.empty()) {
            std::string& front = m_chunks.front();
            const uint64_t part = std::min<uint64_t>(size - count, front.size() - m_offset);
            std::memcpy(static_cast<char*>(buffer) + count, front.data() + m_offset, part);
            count += part;
            m_offset += part;
            if (m_offset == front.size()) {
                m_chunks.pop_front();
                m_offset = 0;
            }
        }
        release(count);
        ++m_takes;
        m_changed.notify_all();
        return count;
    }

    /// Ends the reading ahead (the response is sent, or given up) and lets go of what is held.
    void finish()
    {
        {
            Vorn::MutexLock lock(m_mutex);
            m_finishing = true;
            m_changed.notify_all();
        }
        // Wakes a pump waiting for the plug-in.
        ::shutdown(m_pipe->handle(), SHUT_RDWR);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        Vorn::MutexLock lock(m_mutex);
        m_chunks.clear();
        release(m_held);
    }

private:
    void release(uint64_t count) VORN_REQUIRES(m_mutex)
    {
        m_held -= count;
        g_heldInAll.fetch_sub(count);
    }
    bool hasRoom() const VORN_REQUIRES(m_mutex)
    {
        if (m_held + kHoldStep > kHeldPerResponse) {
            return false;
        }
        return m_held < kHoldStep || g_heldInAll.load() + kHoldStep <= kHeldInAll;
    }

    void pump()
    {
        std::vector<char> buffer(kHoldStep);
        auto progressAt = Clock::now();
        // What the client's connection had acknowledged when last looked at; kUnknown where it could
        // not tell (a plain value: g++ 12's optimiser takes a compared std::optional for unset).
        constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
        uint64_t acknowledged = kUnknown;
        uint64_t takes = 0;
        for (;;) {
            bool room = false;
            {
                Vorn::MutexLock lock(m_mutex);
                if (!m_finishing && !hasRoom()) {
                    m_changed.wait_for(lock.native(), kClientLook);
                }
                if (m_finishing) {
                    return;
                }
                room = hasRoom();
                if (m_takes != takes) {
                    takes = m_takes;
                    progressAt = Clock::now();
                }
            }
            if (!room) {
                // The plug-in waits for the client: its patience counts from the last sign it reads.
                const uint64_t now = m_client.bytesTaken ? m_client.bytesTaken().value_or(kUnknown) : kUnknown;
                if (now != acknowledged) {
                    acknowledged = now;
                    progressAt = Clock::now();
                }
                if (Clock::now() - progressAt >= kClientPatience) {
                    cut();
                    return;
                }
                continue;
            }
            progressAt = Clock::now();
            acknowledged = kUnknown;
            if (!fill(buffer)) {
                return;
            }
        }
    }

    // One read of the plug-in's socket into the spool; false once it ended, failed or is finished.
    bool fill(std::vector<char>& buffer)
    {
        try {
            for (;;) {
                const ssize_t n = ::recv(m_pipe->handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    Vorn::MutexLock lock(m_mutex);
                    m_chunks.emplace_back(buffer.data(), static_cast<size_t>(n));
                    m_held += static_cast<uint64_t>(n);
                    g_heldInAll.fetch_add(static_cast<uint64_t>(n));
                    m_changed.notify_all();
                    return true;
                }
                if (n == 0 || errno == ECONNRESET) {
                    break;
                }
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    throw Vorn::GenericException(Vorn::format("HTTP response socket failed | errno=%d", errno));
                }
                waitReady(m_pipe->handle(), POLLIN, m_limit, "HTTP request handler stopped sending its response");
            }
        } catch (const std::exception&) {
            Vorn::MutexLock lock(m_mutex);
            m_failure = std::current_exception();
        }
        Vorn::MutexLock lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
        return false;
    }

    void cut()
    {
        uint64_t held = 0;
        {
            Vorn::MutexLock lock(m_mutex);
            m_cut = true;
            held = m_held;
            m_chunks.clear();
            release(m_held);
            m_changed.notify_all();
        }
        // The plug-in's call fails on its closed socket because of the cut, not on its own.
        m_givenUp->store(true);
        ::shutdown(m_pipe->handle(), SHUT_RDWR);
        m_client.cut();
        m_record(Vorn::format("HTTP client took none of its response for %llds while the host held all it may of it; "
                              "the client is cut off and the request handler's response dropped | held=%llu",
                              static_cast<long long>(kClientPatience.count()), static_cast<unsigned long long>(held)));
    }

    std::shared_ptr<Vorn::IO::NamedPipeServerStream> m_pipe;
    std::chrono::milliseconds m_limit;
    Client m_client;
    Record m_record;
    std::shared_ptr<std::atomic<bool>> m_givenUp;
    Vorn::Mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_chunks VORN_GUARDED_BY(m_mutex);
    uint64_t m_offset VORN_GUARDED_BY(m_mutex) = 0; // taken of the first chunk
    uint64_t m_held VORN_GUARDED_BY(m_mutex) = 0;
    uint64_t m_takes VORN_GUARDED_BY(m_mutex) = 0; // reads that took something
    bool m_ended VORN_GUARDED_BY(m_mutex) = false;
    bool m_cut VORN_GUARDED_BY(m_mutex) = false;
    bool m_finishing VORN_GUARDED_BY(m_mutex) = false;
    std::exception_ptr m_failure VORN_GUARDED_BY(m_mutex);
    std::thread m_thread; // last: it starts once the rest is there
};

// The plug-in's response, read through a buffer (the HTTP reader takes the head byte by byte).
// Until the head is read the whole head has one deadline; after it each read of the body may wait
// for the idle limit, so a body that keeps coming is never cut, however long it takes.
class ResponseSource : public Vorn::IO::AbstractStream {
public:
    /// `clientLeft` tells, while the head is awaited, whether the client has left (ClientLeft).
    ResponseSource(std::shared_ptr<Vorn::IO::NamedPipeServerStream> pipe, std::chrono::milliseconds limit,
                   std::function<bool()> clientLeft)
        : m_pipe(std::move(pipe)), m_limit(limit), m_headDeadline(Clock::now() + limit),
          m_clientLeft(std::move(clientLeft))
    {
    }
    int capabilities() const override { return Vorn::IO::StreamCapability::Read; }
    uint64_t read(void* buffer, uint64_t size) override
    {
        if (m_head == m_filled && m_spool) {
            return m_spool->read(buffer, size);
        }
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
    /// The body is relayed: from now on the socket is read ahead of the client (what this holds
    /// already comes first).
    void spool(ResponseSpool::Client client, ResponseSpool::Record record, std::shared_ptr<std::atomic<bool>> givenUp)
    {
        m_spool =
            std::make_unique<ResponseSpool>(m_pipe, m_limit, std::move(client), std::move(record), std::move(givenUp));
    }
    /// Ends the reading ahead, if any: the response is over.
    void finish()
    {
        if (m_spool) {
            m_spool->finish();
        }
    }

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
                // Nobody waits for the head of a client that left: the exchange is given up.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*m_headDeadline - Clock::now());
                if (left.count() > 0 && m_clientLeft && m_clientLeft()) {
                    throw ClientLeft("the client left before the request handler answered");
                }
                const bool lastPart = left <= kClientLook;
                try {
                    waitReady(m_pipe->handle(), POLLIN,
                              std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kClientLook)),
                              "HTTP request handler did not answer in time");
                } catch (const HandOffTimeout&) {
                    if (lastPart) {
                        throw;
                    }
                }
            } else {
                waitReady(m_pipe->handle(), POLLIN, m_limit, "HTTP request handler stopped sending its response");
            }
        }
    }

    std::shared_ptr<Vorn::IO::NamedPipeServerStream> m_pipe;
    std::chrono::milliseconds m_limit;
    std::optional<Clock::time_point> m_headDeadline;
    std::function<bool()> m_clientLeft;
    std::unique_ptr<ResponseSpool> m_spool;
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
        } catch (const ClientCutOff&) {
            throw; // recorded as it was cut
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
// True when the body is relayed from the plug-in's socket as the response is sent.
bool prepareBody(Vorn::Net::Http::Response& response, const Vorn::Net::Http::Request& request)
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
        return false;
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
        return false;
    } else {
        response.setBody(std::make_shared<PluginBody>(response.body()));
    }
    return true;
}

// The records a client can cause once per request, a few a second at most.
void writeLimited(Vorn::Log::ILog& log, Vorn::Log::RateLimit& limit, Vorn::Log::Level level, const std::string& message)
{
    if (const auto line = limit.admit(message)) {
        log.log(level, *line, {}, Vorn::Log::DataType::None, nullptr, 0);
    }
}

// A gateway error of our own: nothing the plug-in may have sent of its head goes with it. A 503
// says why, in the words every server of the host uses when its stop leaves a request not run.
void answer(Vorn::Net::HttpServer::Context& ctx, int status)
{
    ctx.response().clear();
    ctx.response().setStatusCode(status, true);
    ctx.response().headers().set("Connection", "close");
    if (status == 503) {
        ctx.response().headers().set("Content-Type", "text/plain; charset=utf-8");
        ctx.response().setBody(
            std::make_shared<Vorn::IO::StringStream>(Vorn::Async::ProcessPool::NotRunException::message, true));
    }
    ctx.sendResponse();
}

} // namespace

RequestHandler::RequestHandler(std::shared_ptr<Vorn::Log::ILog> log,
                               std::shared_ptr<Vorn::Async::Threads::Manager> threads, ServiceLookup service,
                               Vorn::Platform::KeptCall handler, Limits limits)
    : m_log(std::move(log)), m_threads(std::move(threads)), m_service(std::move(service)),
      m_handler(std::move(handler)), m_limits(limits), m_logLimit(std::make_shared<Vorn::Log::RateLimit>())
{
}

void RequestHandler::logLimited(Vorn::Log::Level level, const std::string& message) const
{
    writeLimited(*m_log, *m_logLimit, level, message);
}

/// Marks the exchange given up unless it was answered in full: the plug-in's call, which may run
/// on, then fails on the sockets closed under it (a broken pipe) because of that, not on its own.
/// Ends before the sockets do, so the mark is there when the call finds them closed. The call is
/// abandoned with it: one still waiting for a worker of its plug-in (a PHP worker) is withdrawn,
/// one under way may run on for `grace`, the response limit, and is then cut, so the calls of
/// clients already answered hold no worker beyond the limits a client's own call has.
struct RequestHandler::ExchangeEnd {
    explicit ExchangeEnd(std::chrono::milliseconds grace) : grace(grace) {}
    ExchangeEnd(const ExchangeEnd&) = delete;
    ExchangeEnd& operator=(const ExchangeEnd&) = delete;
    ~ExchangeEnd()
    {
        if (!answered) {
            givenUp->store(true);
            try {
                abandonment->abandon(grace);
            } catch (const std::exception&) {
                // The call runs on within its plug-in's own limits.
            }
        }
    }

    std::shared_ptr<std::atomic<bool>> givenUp = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Vorn::Async::CallAbandonment> abandonment = std::make_shared<Vorn::Async::CallAbandonment>();
    std::chrono::milliseconds grace;
    bool answered = false;
};

/// The plug-in's call as the handler sees it: over once `finished` is set (its descriptor is polled
/// beside the sockets), and whether it failed because the host stops and did not run it.
struct RequestHandler::Call {
    Vorn::Async::Event finished{true};
    std::atomic<bool> notRun{false};
};

RequestHandler::~RequestHandler() = default;

struct RequestHandler::Sockets {
    std::shared_ptr<Vorn::IO::NamedPipeServerStream> request; ///< none for a request without a body
    std::shared_ptr<Vorn::IO::NamedPipeServerStream> response;
    std::shared_ptr<ResponseSource> source; ///< the response as it is read, once it is
};

/// Ends the reading ahead of the response once the handler is done with it, however it ends: the
/// client's connection is not touched after that.
struct RequestHandler::ResponseEnd {
    Sockets& sockets;
    ~ResponseEnd()
    {
        if (sockets.source) {
            sockets.source->finish();
        }
    }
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
    const ResponseEnd responseEnd{sockets}; // after the exchange is marked, before the sockets close
    ExchangeEnd exchange(m_limits.response);
    // Until the plug-in takes the request, a stop of the server leaves the client its answer, as
    // for any call under way: one the host did not run learns so (a 503), not from a cut connection.
    // Once the plug-in has taken it, a stop cuts the relay again.
    ctx.setServing(true);
    const std::shared_ptr<const Call> call = startCall(service, callParameters(ctx, sockets), exchange);
    int failure = awaitConnections(ctx, sockets, *call);
    if (failure == 0) {
        ctx.releaseServing();
    } else {
        ctx.setServing(false);
    }
    if (failure == 0) {
        failure = passBody(ctx, sockets);
    }
    if (failure == 0) {
        failure = takeResponse(ctx, sockets, exchange.givenUp);
    }
    if (failure == kClientLeft) {
        // Nobody waits for an answer; the call is given up with the exchange.
        ctx.response().headers().setKeepAlive(false);
        return;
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

std::shared_ptr<const RequestHandler::Call> RequestHandler::startCall(std::shared_ptr<Plugins::ServiceProxy> service,
                                                                      std::string params,
                                                                      const ExchangeEnd& exchange) const
{
    auto call = std::make_shared<Call>();
    const std::string logContext = Vorn::Log::ThreadContext::context();
    const int32_t logSubsystem = Vorn::Log::ThreadContext::subsystem();
    m_threads->start(
        [service = std::move(service), handler = m_handler, text = std::move(params), log = m_log, limit = m_logLimit,
         call, logContext, logSubsystem, givenUp = exchange.givenUp, abandonment = exchange.abandonment] {
            Vorn::Log::ThreadContext scope(logContext, logSubsystem);
            // Whoever runs the call learns when the exchange is given up.
            const Vorn::Async::CallAbandonment::Scope abandonable(abandonment, service->reference());
            try {
                // As the server's owner, whoever sent the request and whatever thread runs it.
                handler.run([&] { service->call(handler.operation(), text); });
            } catch (const std::exception& e) {
                call->notRun.store(Vorn::Async::ProcessPool::NotRunException::is(e));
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
            call->finished.set();
        },
        std::string());
    return call;
}

int RequestHandler::awaitConnections(Vorn::Net::HttpServer::Context& ctx, const Sockets& sockets,
                                     const Call& call) const
{
    const Vorn::Async::Event& finished = call.finished;
    // Both sockets connected, or the call over without them, or the time up. The connection state
    // decides a call that ended just as the plug-in connected: its clients are queued by then.
    // Meanwhile the client may leave (the call is then given up, as for a client answered without
    // it) and the server may stop (the plug-in then has stopPatience more to connect).
    auto connectDeadline = Clock::now() + m_limits.connect;
    bool responseWaiting = false;
    bool requestWaiting = !sockets.request;
    bool callOver = false;
    bool stopSeen = false;
    for (;;) {
        // Once the call is over its clients are queued already: a last look at the sockets decides.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(connectDeadline - Clock::now());
        const int timeout = callOver ? 0 : pollTimeout(std::min(left, std::chrono::milliseconds(kClientLook)));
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
        if (callOver && call.notRun.load()) {
            // Not the handler's failure: the host stops and did not run the call.
            return 503;
        }
        if (callOver || ready < 0) {
            logLimited(Vorn::Log::Level::Error,
                       "Request handler finished without connecting to the request/response pipe");
            return 502;
        }
        callOver = (fds[1].revents & POLLIN) != 0;
        if (callOver) {
            continue;
        }
        if (ctx.clientLeft()) {
            logLimited(Vorn::Log::Level::Info,
                       "HTTP client left before its request handler connected; the call is given up");
            return kClientLeft;
        }
        const auto now = Clock::now();
        if (!stopSeen && ctx.serverStopping()) {
            stopSeen = true;
            connectDeadline = std::min(connectDeadline, now + stopPatience);
        }
        if (now >= connectDeadline) {
            logLimited(Vorn::Log::Level::Error,
                       stopSeen
                           ? "Request handler didn't connect to the request/response pipe before the server stopped"
                           : "Request handler didn't connect to the request/response pipe in time");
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

int RequestHandler::takeResponse(Vorn::Net::HttpServer::Context& ctx, Sockets& sockets,
                                 std::shared_ptr<std::atomic<bool>> givenUp) const
{
    auto source =
        std::make_shared<ResponseSource>(sockets.response, m_limits.response, [&ctx] { return ctx.clientLeft(); });
    sockets.source = source;
    try {
        readHead(ctx.response(), source);
        if (prepareBody(ctx.response(), ctx.request())) {
            ResponseSpool::Client client{[&ctx] { return ctx.clientBytesTaken(); }, [&ctx] { ctx.cutClient(); }};
            source->spool(
                std::move(client),
                [log = m_log, limit = m_logLimit](const std::string& message) {
                    writeLimited(*log, *limit, Vorn::Log::Level::Warning, message);
                },
                std::move(givenUp));
        }
    } catch (const HandOffTimeout& e) {
        logLimited(Vorn::Log::Level::Error, Vorn::format("HTTP request handler gave no response | %s", e.what()));
        return 504;
    } catch (const ClientLeft&) {
        logLimited(Vorn::Log::Level::Info,
                   "HTTP client left before its request handler answered; the call is given up");
        return kClientLeft;
    } catch (const std::exception& e) {
        logLimited(Vorn::Log::Level::Error, Vorn::format("HTTP request handler gave no response | %s", e.what()));
        return 502;
    }
    return 0;
}

} // namespace VornPlatform::Http
