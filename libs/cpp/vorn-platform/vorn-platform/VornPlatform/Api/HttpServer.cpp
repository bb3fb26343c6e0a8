#include <Vorn/Async/ProcessPool/ProcessPoolException.h>
#include <Vorn/IO/IStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Http/Method.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpServer/ConnectionInfo.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/Net/Mime/MimeTypes.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/InternalServerErrorException.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/ScopeGuard.h>
#include <Vorn/Strings.h>
#include <Vorn/Utf8.h>
#include <VornPlatform/Api/Connection.h>
#include <VornPlatform/Api/GoneClientWatch.h>
#include <VornPlatform/Api/HttpServer.h>
#include <VornPlatform/Api/LineBudget.h>
#include <VornPlatform/Api/ReplyBudget.h>
#include <VornPlatform/Api/RpcServer.h>
#include <VornPlatform/Api/WorkerWaits.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginPhp.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <malloc.h>
#include <optional>
#include <string>
#include <vector>

namespace VornPlatform::Api {

namespace {

constexpr std::chrono::milliseconds kKeepAliveTimeout{5000};
/// A bigger declared body is refused before it is read.
constexpr int64_t kMaxBodyBytes = 16 * 1024 * 1024;
/// A reply at least this long leaves freed memory behind that malloc keeps unless asked to return it.
constexpr std::size_t kTrimReplyAfterBytes = 1024 * 1024;

void sendStatus(Vorn::Net::HttpServer::Context& ctx, int status)
{
    ctx.response().setStatusCode(status, true);
    ctx.response().clearBody();
    ctx.sendResponse();
}

/// The media type without parameters, lower case: "application/json; charset=utf-8" → "application/json".
std::string mediaType(const std::string& contentType)
{
    std::string type = contentType.substr(0, contentType.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c) != 0; }),
               type.end());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type;
}

/// "/a/b/" → "a/b": every leading and trailing "/" removed.
std::string trimSlashes(const std::string& path)
{
    const std::size_t first = path.find_first_not_of('/');
    if (first == std::string::npos) {
        return {};
    }
    return path.substr(first, path.find_last_not_of('/') - first + 1);
}

} // namespace

HttpServer::HttpServer(std::shared_ptr<Plugins::Manager> manager, std::shared_ptr<Vorn::Log::ILog> log,
                       std::shared_ptr<LineBudget> budget, std::shared_ptr<ReplyBudget> replies)
    : m_manager(std::move(manager)), m_log(std::move(log)),
      m_budget(budget ? std::move(budget) : std::make_shared<LineBudget>(RpcServer::defaultLineBudget)),
      m_replies(replies ? std::move(replies) : std::make_shared<ReplyBudget>(RpcServer::defaultReplyBudget))
{
}

HttpServer::~HttpServer() = default;

void HttpServer::start(std::shared_ptr<Vorn::Tasks::IManager> tasks, const Options& options)
{
    Vorn::Net::HttpServer::Options httpOptions;
    static_cast<Vorn::Net::TcpServer::Options&>(httpOptions) = options;
    httpOptions.keepAliveTimeout = kKeepAliveTimeout;
    auto manager = m_manager;
    auto budget = m_budget;
    auto replies = m_replies;
    auto handler = [manager, budget, replies, waits = options.workerWaits](Vorn::Net::HttpServer::Context& ctx) {
        handle(*manager, budget, replies, ctx, waits);
    };
    httpOptions.handler = std::make_shared<Vorn::Net::HttpServer::HandlerLambda<decltype(handler)>>(handler);
    auto server = std::make_shared<Vorn::Net::HttpServer::Server>(m_log, std::move(tasks), httpOptions);
    server->start();
    m_server = std::move(server);
}

void HttpServer::stop()
{
    if (m_server) {
        m_server->stop();
    }
}

int HttpServer::port() const
{
    return m_server->port();
}

namespace {

/// What one request holds of the budget, given back when it is answered. A debug client is an
/// outside client: its body is held to the clients' part, and cut as a stalled RPC line is.
class BudgetCharge {
public:
    BudgetCharge(const std::shared_ptr<LineBudget>& budget, Vorn::Net::HttpServer::Context& ctx)
        : m_holder(budget, true, [&ctx] { ctx.cutClient(); })
    {
    }
    /// Raises the charge to what a body of `bytes` costs with its call; false when it does not fit.
    bool cover(std::size_t bytes) { return m_holder.holdAtLeast(bytes * (1 + Connection::callCostFactor)); }
    LineBudget::Holder& holder() { return m_holder; }

private:
    LineBudget::Holder m_holder;
};

/// Reads the body into `text` while the budget covers it: at once for a declared length, piece by
/// piece for a chunked one. False when it does not fit, or the request was cut for another
/// caller's room while its body made no progress (what was read is dropped).
bool readBody(Vorn::IO::IStream& body, std::optional<int64_t> length, BudgetCharge& charge, std::string& text)
{
    constexpr std::size_t kPiece = 64 * 1024;
    if (length) {
        if (!charge.cover(static_cast<std::size_t>(*length))) {
            return false;
        }
        text.reserve(static_cast<std::size_t>(*length));
    }
    std::vector<char> piece(kPiece);
    for (;;) {
        if (!charge.holder().awaitClient(true)) {
            std::string().swap(text);
            return false;
        }
        const uint64_t count = body.read(piece.data(), piece.size());
        if (!charge.holder().awaitClient(false)) {
            std::string().swap(text);
            return false;
        }
        charge.holder().arrived(static_cast<std::size_t>(count));
        if (count == 0) {
            return true;
        }
        if (!charge.cover(text.size() + count)) {
            std::string().swap(text);
            return false;
        }
        text.append(piece.data(), static_cast<std::size_t>(count));
    }
}

/// Whether the body is one JSON value, as the RPC API takes a line's params: a number the reader cannot
/// hold, or nesting deeper than the bus takes, is the service's to refuse with its error envelope (or, a
/// big integer where a text is wanted, to take as it was sent), not a 400 without a word.
bool isJson(const std::string& text)
{
    return Vorn::Json::nestsDeeperThan(text, Vorn::Platform::maxParamsDepth) || Vorn::Platform::Params::isJson(text);
}

} // namespace

void HttpServer::handle(Plugins::Manager& manager, const std::shared_ptr<LineBudget>& budget,
                        const std::shared_ptr<ReplyBudget>& replies, Vorn::Net::HttpServer::Context& ctx,
                        const std::shared_ptr<WorkerWaits>& waits)
{
    const Vorn::Net::Http::Request& request = ctx.request();
    if (request.method() != Vorn::Net::Http::Method::POST) {
        sendStatus(ctx, 405);
        return;
    }
    // A browser names the page's origin on every cross-site POST; a developer's client has no page.
    if (request.headers().isSet("Origin")) {
        sendStatus(ctx, 403);
        return;
    }
    const std::vector<std::string> parts = Vorn::explode(trimSlashes(request.url().path()), "/", Vorn::kExplodeNoLimit);
    if (parts.size() != 2) {
        sendStatus(ctx, 400);
        return;
    }
    const std::optional<int64_t> length = request.headers().contentLength();
    const bool hasBody = request.hasBody() && (!length || *length > 0);
    if (hasBody && mediaType(request.headers().contentType()) != "application/json") {
        sendStatus(ctx, 415);
        return;
    }
    if (length && *length > kMaxBodyBytes) {
        sendStatus(ctx, 413);
        return;
    }
    const std::string& reference = parts[0];
    const std::string& operation = parts[1];
    BudgetCharge charge(budget, ctx);
    std::string params;
    if (hasBody && !readBody(*request.body(), length, charge, params)) {
        // One cut for another caller's room has no client left to tell.
        if (!charge.holder().wasCut()) {
            sendStatus(ctx, 503);
        }
        return;
    }
    const std::shared_ptr<Plugins::ServiceProxy> proxy = manager.serviceProxy(reference, false);
    if (!proxy) {
        sendStatus(ctx, 404);
        return;
    }
    if (!params.empty() && !isJson(params)) {
        // The client's mistake: a 500 would blame the service for it.
        sendStatus(ctx, 400);
        return;
    }
    if (ctx.clientGone()) {
        // Nothing sent reaches a client that has reset its connection (one that left while its
        // request waited for a worker): its call is not made.
        return;
    }
    // A call under way when the server stops still gets its reply: its caller learns whether it
    // took effect.
    ctx.setServing(true);
    // A debug client says nothing of who it is: each request is an API client of its own, held to
    // the API clients' part of the bus's budgets, and of the replies held for clients.
    const Vorn::Platform::Caller client = Vorn::Platform::Caller::newApiClient();
    // From the moment its operation knows its size until its last byte is written the reply counts
    // against its client; one whose client takes nothing of it may be cut for another caller's room,
    // its send then failing.
    ReplyBudget::Holder held(
        replies, [&ctx] { return ctx.waitingToSendSince(); }, [&ctx] { ctx.cutClient(); },
        [&ctx] { return ctx.clientGone(); });
    // Refused for room others hold, it is its connection that asks again and keeps the place, until it
    // ends; a client asking again on a new connection (curl's way) takes back the place its last one left.
    const Vorn::Net::HttpServer::ConnectionInfo& peer = ctx.connectionInfo();
    held.askAs(std::hash<std::string>{}(peer.clientIpAddress.toString() + " " + std::to_string(peer.serverPort) + " " +
                                        std::to_string(peer.clientPort)));
    held.comesFrom(ReplyBudget::Holder::addressOf(peer.clientIpAddress, peer.serverPort),
                   ctx.variables().emplace("replyTurnAsked", true).second);
    held.askOn(ctx.connectionLife());
    std::string reply;
    std::size_t made = 0; // the most the reply's making held, a dropped one's included
    // A client that resets its connection while its call waits for its turn (a PHP worker's place)
    // withdraws the call; only a PHP service's call waits so. The same watch gives up one under way
    // once the server stops, which would otherwise hold the stop until the PHP pool's own.
    std::optional<GoneClientWatch> watch;
    try {
        const Vorn::Platform::CallerScope caller(client);
        // A call that waits for a PHP worker holds this server's worker meanwhile: only a part of
        // them may.
        const WorkerWaits::Scope waiting(waits, client);
        ReplyBudget::BuildScope building(held, client);
        const auto noteMade = [&made, &building] { made = building.largest(); };
        if (dynamic_cast<const Plugins::PluginPhp*>(proxy->plugin().get()) != nullptr) {
            watch.emplace(
                proxy->reference(), [&ctx] { return ctx.clientGone(); }, ctx.log(),
                [&ctx] { return ctx.serverStopping(); });
        }
        try {
            // Its mending is the reply's making (the call itself counts its own).
            std::string data = proxy->callDataText(operation, params);
            const Vorn::ReplyMeter::Armed making;
            reply = Vorn::validUtf8(std::move(data));
        } catch (...) {
            noteMade();
            throw;
        }
        noteMade();
    } catch (const Vorn::Platform::ServiceException& error) {
        // A call the host did not run because it stops is no failure of the service: 503, as the
        // server's own refusals at the stop, and as a reply the budget had no room to make.
        const bool refused = Vorn::Async::ProcessPool::NotRunException::is(error) ||
                             error.errorRef() == ReplyBudget::replyDropped ||
                             error.errorRef() == ReplyBudget::replyCut || !held.refusal().empty();
        ctx.response().setStatusCode(refused ? 503 : 500, true);
        reply = error.toJson();
    } catch (const std::exception& error) {
        ctx.response().setStatusCode(500, true);
        reply = Vorn::Platform::InternalServerErrorException(error.what(), Vorn::Variant(), {"", "", ""}).toJson();
    }
    if (watch && watch->givenUpAtStop() && ctx.response().statusCode() >= 500) {
        // Ended by the server's stop, not by its caller (the pool's words say the caller gave up).
        ctx.response().setStatusCode(503, true);
        reply = GoneClientWatch::stoppedReply(reference, operation);
    }
    ctx.setServing(false);
    // The body is gone with the call: its budget is free before the client sees the reply.
    std::string().swap(params);
    charge.holder().release();
    // The pages of a large reply stay with the process otherwise, long after it went out (or its
    // client was cut and the send failed).
    const bool large = reply.size() >= kTrimReplyAfterBytes || made >= kTrimReplyAfterBytes;
    const Vorn::ScopeGuard trim([&ctx, large] {
        if (large) {
            ctx.response().clearBody();
            ::malloc_trim(0);
        }
    });
    // What the call claimed as it began to build its reply is given back first.
    if (!(reply.size() <= ReplyBudget::alwaysHeld ? held.holdSmall(reply.size(), client)
                                                  : held.hold(reply.size(), client))) {
        ctx.response().setStatusCode(503, true);
        reply = Vorn::Platform::ServiceException(ReplyBudget::replyDropped, held.refusal(), Vorn::Variant(),
                                                 {reference, operation, "null"})
                    .toJson();
        held.holdSmall(reply.size(), client);
    }
    // The text becomes the body as it is, not a copy of it.
    ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(std::move(reply), true));
    ctx.response().headers().setContentType(Vorn::Net::Mime::MimeTypes::JSON);
    ctx.sendResponse();
}

} // namespace VornPlatform::Api
