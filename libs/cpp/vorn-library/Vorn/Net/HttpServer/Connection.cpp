#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <functional>
#include <utility>
#include <vector>
#include <Vorn/Format.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Net/Http/Headers.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/SizeLimitedBodyStream.h>
#include <Vorn/Net/Http/Writer.h>
#include <Vorn/Net/HttpServer/Connection.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/IHandler.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/SocketInputStream.h>
#include <Vorn/Net/Socket/SocketOutputStream.h>
#include <Vorn/Net/TcpServer/WaitingRules.h>

namespace Vorn::Net::HttpServer {

using Vorn::Log::Level;
using Vorn::Net::Http::HttpException;
using Vorn::Net::Socket::SocketInputStream;
using Vorn::Net::Socket::SocketOutputStream;

Connection::Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                       std::shared_ptr<Vorn::Net::Socket::TlsContext> tls, const Options& options)
    : Vorn::Net::TcpServer::Connection(std::move(socket), std::move(tls), options), m_options(&options)
{
}

Connection::~Connection() = default;

std::chrono::milliseconds Connection::keepAliveTimeout() const
{
    return m_options->keepAliveTimeout.count() > 0 ? m_options->keepAliveTimeout : Options::kDefaultKeepAliveTimeout;
}

std::chrono::milliseconds Connection::requestHeaderTimeout() const
{
    return m_options->requestHeaderTimeout.count() > 0 ? m_options->requestHeaderTimeout
                                                       : Options::kDefaultRequestHeaderTimeout;
}

std::chrono::milliseconds Connection::requestBodyTimeout() const
{
    return m_options->requestBodyTimeout.count() > 0 ? m_options->requestBodyTimeout
                                                     : Options::kDefaultRequestBodyTimeout;
}

std::chrono::milliseconds Connection::sendTimeout() const
{
    return m_options->sendTimeout.count() > 0 ? m_options->sendTimeout : Options::kDefaultSendTimeout;
}

uint64_t Connection::requestBodyMinRate() const
{
    return m_options->requestBodyMinRate > 0 ? m_options->requestBodyMinRate : Options::kDefaultRequestBodyMinRate;
}

int64_t Connection::maxRequestBodySize() const
{
    return m_options->maxRequestBodySize > 0 ? m_options->maxRequestBodySize : Options::kDefaultMaxRequestBodySize;
}

namespace {

constexpr std::chrono::seconds kLingerTime{2};
constexpr uint64_t kLingerBytes = 4 * 1024 * 1024;

// The request target for the log: query values may carry secrets (tokens, passwords), so only
// the names stay.
std::string maskQueryValues(const std::string& uri)
{
    const size_t query = uri.find('?');
    if (query == std::string::npos) {
        return uri;
    }
    std::string masked = uri.substr(0, query + 1);
    size_t pos = query + 1;
    while (pos <= uri.size()) {
        size_t end = uri.find('&', pos);
        if (end == std::string::npos) {
            end = uri.size();
        }
        const std::string pair = uri.substr(pos, end - pos);
        const size_t equals = pair.find('=');
        masked += equals == std::string::npos ? pair : pair.substr(0, equals + 1) + "***";
        if (end < uri.size()) {
            masked += '&';
        }
        pos = end + 1;
    }
    return masked;
}

} // namespace

void Connection::onExecuteProtocol()
{
    ConnectionInfo info;
    info.serverPort = m_socket->localPort();
    info.secure = m_options->security == Vorn::Net::TcpServer::SecurityLevel::SslTls;
    info.clientPort = m_socket->remotePort();
    info.clientIpAddress = m_socket->remoteIp();
    handleConnection(info);
}

void Connection::onStoppedBeforeStart()
{
    static const std::string text = "The server is stopping: the request was not served.\n";
    Vorn::Net::Http::Response response;
    response.setStatusCode(503, true);
    response.headers().setKeepAlive(false);
    response.setBody(std::make_shared<Vorn::IO::StringStream>(text, true));
    response.headers().setContentLength(static_cast<int64_t>(text.size()));
    response.headers().setContentType("text/plain; charset=utf-8");
    auto output = std::make_shared<SocketOutputStream>(m_socket.get());
    auto input = std::make_shared<SocketInputStream>(m_socket.get());
    try {
        Vorn::Net::Http::Writer::writeResponse(*output, response);
        output->flush();
        lingeringClose(*input);
    } catch (const std::exception&) {
        // The client may be gone already: there is nobody left to tell.
    }
}

int Connection::requestsIn(std::string_view sent) const
{
    // Lines end in LF, with or without CR (a client could hide its heads from a count of CR LF
    // pairs alone); blank lines where a head would start are no request. A chunked body is not
    // skipped: at most its last blank line counts as one more request.
    int count = 0;
    bool headBegun = false;
    std::size_t lineStart = 0;
    uint64_t bodyLength = 0;
    for (;;) {
        const std::size_t lineEnd = sent.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            return count;
        }
        std::string_view line = sent.substr(lineStart, lineEnd - lineStart);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lineStart = lineEnd + 1;
        if (!line.empty()) {
            constexpr std::string_view kLength = "content-length:";
            if (line.size() > kLength.size() &&
                std::equal(kLength.begin(), kLength.end(), line.begin(),
                           [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
                line.remove_prefix(kLength.size());
                while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                    line.remove_prefix(1);
                }
                std::from_chars(line.data(), line.data() + line.size(), bodyLength);
            }
            headBegun = true;
            continue;
        }
        if (!headBegun) {
            continue; // a blank line before a request line
        }
        ++count;
        if (bodyLength >= sent.size() - lineStart) {
            return count;
        }
        lineStart += static_cast<std::size_t>(bodyLength);
        headBegun = false;
        bodyLength = 0;
    }
}

void Connection::readRequest(Context& ctx, const std::shared_ptr<SocketInputStream>& input)
{
    int status = 400;
    std::string phrase;
    std::exception_ptr failure;
    try {
        Vorn::Net::Http::Reader({}, m_options->readerLimits).readRequest(input, ctx.request());
        // The target parsed now (kept for the handler): one the URL parser refuses, a raw "\\"
        // say, is the client's error and gets its 400, not a handler failure without an answer.
        if (ctx.request().requestUri() != "*") {
            ctx.request().url();
        }
        input->setDeadline(std::nullopt);
        checkRequest(ctx);
        if (ctx.request().hasBody()) {
            // One receive waits at most requestBodyTimeout; the body as a whole gets as long plus
            // the time its size takes at the least rate, however its bytes trickle in.
            input->setMinimumRate(requestBodyTimeout(), requestBodyMinRate());
        }
        return;
    } catch (const HttpException& e) {
        failure = std::current_exception();
        if (e.statusCode() != 0) {
            status = e.statusCode();
        }
        if (status == 431) {
            phrase = "Request Header Fields Too Large"; // not in the phrase table
        }
        m_connectionLog->debug(format("HTTP request refused | error=%s", e.what()));
    } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
        failure = std::current_exception();
        status = 408;
    } catch (const Vorn::Net::Socket::SocketException&) {
        throw; // cancelled or gone: nobody to answer
    } catch (const std::exception& e) {
        failure = std::current_exception();
        m_connectionLog->debug(format("HTTP request refused | error=%s", e.what()));
    }
    // A request that cannot be read is answered with its status; the connection then closes,
    // since where the next request would start is unknown.
    refuse(ctx, status, phrase, *input);
    std::rethrow_exception(failure);
}

void Connection::checkRequest(Context& ctx)
{
    Vorn::Net::Http::Request& request = ctx.request();
    if (!request.hasBody()) {
        return;
    }
    const int64_t limit = maxRequestBodySize();
    // By value: without the header, get() hands back the default it was given, a temporary.
    const std::string declared = request.headers().get(Vorn::Net::Http::Headers::CONTENT_LENGTH, std::string());
    if (!declared.empty() && std::stoll(declared) > limit) {
        throw HttpException(format("413 Request Entity Too Large | limit=%lld", static_cast<long long>(limit)));
    }
    request.setBody(std::make_shared<Vorn::Net::Http::SizeLimitedBodyStream>(request.body(), limit));
}

void Connection::refuse(Context& ctx, int status, const std::string& phrase, SocketInputStream& input)
{
    Vorn::Net::Http::Response response;
    response.setStatusCode(status, true);
    if (!phrase.empty()) {
        response.setReasonPhrase(phrase);
    }
    response.headers().setKeepAlive(false);
    try {
        Vorn::Net::Http::Writer::writeResponse(*ctx.responseStream(), response);
        ctx.responseStream()->flush();
        lingeringClose(input);
    } catch (const std::exception&) {
        // The peer may be gone already; the original failure is what counts.
    }
}

void Connection::lingeringClose(SocketInputStream& input)
{
    m_socket->shutdown();
    input.clear();
    input.setDeadline(std::chrono::steady_clock::now() + kLingerTime);
    std::vector<unsigned char> buffer(16384);
    for (uint64_t dropped = 0; dropped < kLingerBytes;) {
        const uint64_t count = input.read(buffer.data(), buffer.size());
        if (count < buffer.size()) {
            return; // the client closed its side
        }
        dropped += count;
    }
}

void Connection::handleConnection(ConnectionInfo& info)
{
    auto output = std::make_shared<SocketOutputStream>(m_socket.get());
    auto input = std::make_shared<SocketInputStream>(m_socket.get());
    Context ctx(m_connectionLog, output);
    ctx.setConnectionInfo(info);
    ctx.m_servingMark = [this, &ctx](bool serving) { markServing(ctx, serving); };
    ctx.m_servingRelease = [this] { releaseServing(); };
    // Both from another thread while a handler runs: the socket lives as long as this connection.
    ctx.m_clientBytesTaken = [this] { return m_socket->bytesAcknowledged(); };
    ctx.m_cutClient = [this] { m_socket->cancel(); };
    ctx.m_waitingToSendSince = [this] { return waitingToSendSince(); };
    ctx.m_clientLeft = [this] {
        try {
            return m_socket->peerHungUp();
        } catch (const std::exception&) {
            return true;
        }
    };
    ctx.m_clientGone = [this] {
        try {
            return m_socket->peerGone();
        } catch (const std::exception&) {
            return true;
        }
    };
    ctx.m_serverStopping = [this] { return stopRequested(); };
    ctx.m_connectionLife = std::make_shared<int>(0);
    const Vorn::Net::IpAddress peer = info.clientIpAddress;
    const bool peerIsTrustedProxy = std::find(m_options->trustedProxies.begin(), m_options->trustedProxies.end(),
                                              peer) != m_options->trustedProxies.end();
    boundStreams(*input, *output);
    unsigned char first = 0;
    if (input->peek(&first, 1) == 0) {
        return;
    }
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        ctx.setNext({});
        readRequest(ctx, input);
        const bool debug = m_connectionLog->levelEnabled(Level::Debug);
        if (debug) {
            m_connectionLog->debug("HTTP request headers received");
        }
        if (peerIsTrustedProxy) {
            takeForwardedAddress(ctx, info, peer);
        }
        if (ctx.request().continueExpected()) {
            ctx.sendContinue();
            if (debug) {
                m_connectionLog->debug("'HTTP 100 Continue' send");
            }
        }
        setConnectionHeader(ctx);
        serve(ctx, *input);
        ctx.setResponseStream(output);
        noteProgress();
        if (debug) {
            logProcessed(ctx, started, *input, *output);
        }
        if (!waitForNextRequest(ctx, *input)) {
            break;
        }
        ctx.clearForNextRequest();
        input->setDeadline(std::chrono::steady_clock::now() + requestHeaderTimeout());
        input->setMinimumRate(std::chrono::milliseconds(0), 0);
    }
}

void Connection::boundStreams(SocketInputStream& input, SocketOutputStream& output)
{
    // A body the client does not send, or a response it does not take, must not hold this worker
    // for ever either.
    input.setReceiveTimeout(requestBodyTimeout());
    output.setSendTimeout(sendTimeout());
    // Waiting for a request, the rest of one or its body, the connection waits on its client and
    // may be closed to make room for waiting ones (what it received then is not acted on).
    input.setReceiveGuard([this](const std::function<int()>& receive) { return whileAwaitingClient(false, receive); });
    // A client that does not take its replies (one that pipelines requests and never reads, say)
    // waits on its client once a send has waited a while, and makes room like an idle one. A TLS
    // send cut short cannot go on: it waits its whole send time-out as before.
    if (m_options->security == Vorn::Net::TcpServer::SecurityLevel::Off) {
        output.setSendGuard([this](const std::function<int()>& send) { return sendPatiently(send); });
    }
    // A client that connects and never completes a request must not hold this worker for ever; its
    // time counts from the accept, so that time spent waiting for a worker is not given again.
    input.setDeadline(accepted() + requestHeaderTimeout());
}

void Connection::takeForwardedAddress(Context& ctx, ConnectionInfo& info, const Vorn::Net::IpAddress& peer)
{
    std::optional<Vorn::Net::IpAddress> forwarded = ctx.request().headers().getFirstForwardedAddress();
    if (!forwarded) {
        return;
    }
    if (Vorn::Log::ThreadContext* context = Vorn::Log::ThreadContext::instance()) {
        context->m_context =
            format("%s:%d (%s)", peer.toString().c_str(), info.clientPort, forwarded->toString().c_str());
    }
    info.clientIpAddress = *forwarded;
    ctx.setConnectionInfo(info);
}

void Connection::setConnectionHeader(Context& ctx)
{
    const int minor = ctx.request().version().minor();
    // An HTTP/1.0 message with Transfer-Encoding may have been framed differently by a proxy
    // in front of us: nothing after it on this connection can be trusted.
    const bool framingSuspect = minor == 0 && ctx.request().headers().isSet("Transfer-Encoding");
    const bool keepAliveRequested = ctx.request().keepAlive() && !framingSuspect;
    if (keepAliveRequested && minor == 0) {
        ctx.response().headers().set("Connection", "keep-alive");
    } else if (!keepAliveRequested && minor == 1) {
        ctx.response().headers().set("Connection", "close");
    }
    if (framingSuspect) {
        ctx.response().headers().setKeepAlive(false);
    }
}

void Connection::serve(Context& ctx, SocketInputStream& input)
{
    // However the request ends (a handler's failure too), a stop may take the connection after it.
    struct EndServing {
        Connection& connection;
        ~EndServing()
        {
            if (std::exchange(connection.m_servingRequest, false)) {
                connection.setServing(false);
            }
        }
    };
    try {
        const EndServing endServing{*this};
        m_options->handler->handle(ctx);
        ctx.responseStream()->flush();
    } catch (const HttpException& e) {
        // Found while a handler read the body (bad chunk framing, the size limit): answered
        // with its status when nothing went out yet; the connection ends either way.
        if (!ctx.responseSent()) {
            refuse(ctx, e.statusCode() != 0 ? e.statusCode() : 400, std::string(), input);
        }
        throw;
    }
}

void Connection::logProcessed(Context& ctx, std::chrono::steady_clock::time_point started, SocketInputStream& input,
                              SocketOutputStream& output)
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    m_connectionLog->debug(format("HTTP request processed | time=%dms | statusCode=%d | method=%s | "
                                  "requestUri=%s | requestSize=%" PRId64 " | responseSize=%" PRId64,
                                  static_cast<int>(elapsed.count()), ctx.response().statusCode(),
                                  ctx.request().method().c_str(), maskQueryValues(ctx.request().requestUri()).c_str(),
                                  input.getPosition(), output.getPosition()));
}

void Connection::markServing(Context& ctx, bool serving)
{
    if (serving) {
        m_servingRequest = true;
        setServing(true);
        return;
    }
    // Still marked until the response is out: a stop now must not cancel the send under it.
    if (stopRequested()) {
        // The stop came during the work and left the socket to its response: a client that does
        // not take it must not hold the stop, and nothing follows on this connection.
        m_socket->setTimeout(Vorn::Net::TcpServer::kAnswerAtStopTime);
        ctx.response().headers().setKeepAlive(false);
    }
}

void Connection::releaseServing()
{
    if (!std::exchange(m_servingRequest, false)) {
        return;
    }
    // Cleared before the stop's flag is read, as the stop sets its flag before it reads the mark:
    // a stop from now on cuts the connection, and one that came while it was marked cuts it here.
    setServing(false);
    if (stopRequested()) {
        m_socket->cancel();
    }
}

bool Connection::waitForNextRequest(Context& ctx, SocketInputStream& input)
{
    Vorn::Net::Http::Response& response = ctx.response();
    if (!response.keepAlive()) {
        return false;
    }
    const bool lengthKnown =
        ctx.responseSent() ? ctx.m_sentWithLength : response.headers().isSet(Vorn::Net::Http::Headers::CONTENT_LENGTH);
    if (!lengthKnown) {
        if (m_connectionLog->levelEnabled(Level::Trace)) {
            m_connectionLog->trace("HTTP keep-alive ignored because the response has unknown size");
        }
        return false;
    }
    // A body the handlers left unread must not be taken for the next request.
    if (ctx.request().hasBody()) {
        Vorn::IO::NullStream sink;
        ctx.request().body()->copy(sink);
    }
    const std::chrono::milliseconds own = m_socket->timeout();
    m_socket->setTimeout(keepAliveTimeout());
    unsigned char next = 0;
    try {
        const uint64_t count = input.peek(&next, 1);
        m_socket->setTimeout(own);
        return count > 0;
    } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
        m_socket->setTimeout(own);
        return false;
    } catch (...) {
        m_socket->setTimeout(own);
        throw;
    }
}

} // namespace Vorn::Net::HttpServer
