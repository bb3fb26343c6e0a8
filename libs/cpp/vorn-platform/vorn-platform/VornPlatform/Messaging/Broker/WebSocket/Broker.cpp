#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/RateLimit.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Command.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/WebSocket/Broker.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/BlockPool.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/GatherWindow.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/OutgoingLayer.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/PeerOwner.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/ReaderTimes.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/UntakenTotal.h>
#include <VornPlatform/Messaging/Broker/WebSocket/FrameHandler.h>
#include <VornPlatform/Messaging/Protocol.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <unistd.h>

namespace VornPlatform::Messaging::Broker::WebSocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// One loop of one known type: no type-erased executor on every operation.
using Executor = asio::io_context::executor_type;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Socket = asio::basic_stream_socket<tcp, Executor>;

namespace {

/// Bytes gathered for a client that are sent without waiting for the end of the gathering window.
constexpr size_t flushThreshold = 16384;
/// Bytes a client's socket may hold beyond what the peer's window lets leave. Without a bound a
/// client that reads nothing takes megabytes into its socket before it is seen to stall, and the
/// loop spends its time copying them there while clients that read wait behind it.
constexpr int unsentInSocket = 65536;
/// While messages follow each other closer than this, a client's frames leave together once per
/// window instead of one send per message: fewer sends when busy, no wait when quiet.
constexpr std::chrono::microseconds gatherWindow(1000);
constexpr auto restartPause = std::chrono::milliseconds(2000);
/// How long a stop waits for clients to answer the close before the loop is ended regardless.
constexpr auto closeGrace = std::chrono::milliseconds(2000);
constexpr auto handshakeTimeout = std::chrono::seconds(30);
/// With automatic pings and no idle timeout, a peer that answers nothing for this long is dropped.
constexpr auto pingIdleTimeout = std::chrono::seconds(120);
constexpr uint32_t headerLimit = 4096;
/// Bytes one run of the loop queues before it lets the sends that completed meanwhile be seen: a
/// long backlog of messages is delivered in slices, so a client that takes what it is sent is
/// seen taking it while the others' queues grow, instead of looking as stalled as they do.
constexpr size_t drainSliceBytes = 1024 * 1024;

sockaddr_storage toStorage(const tcp::endpoint& endpoint)
{
    sockaddr_storage storage{};
    std::memcpy(&storage, endpoint.data(), std::min<size_t>(endpoint.size(), sizeof(storage)));
    return storage;
}

/// The start of a message frame, up to its subscription id:
/// {"opcode":1,"requestId":null,"data":{"id":..,"topic":..,"subscriptionId":
std::string messageHead(int64_t messageId, const std::string& topic)
{
    const std::string data =
        Vorn::Json::Object().add("id", static_cast<long long>(messageId)).add("topic", topic).toJson();
    std::string head = brokerFrame(Opcode::message, data, std::nullopt);
    head.resize(head.size() - 2);
    head += ",\"subscriptionId\":";
    return head;
}

/// The parts of a message frame that all its subscriptions share: everything before the
/// subscription id, and the message's params JSON after it, the core's own text (not a copy).
/// Built once per message.
struct FrameParts {
    static constexpr std::string_view paramsKey = ",\"params\":";
    static constexpr std::string_view end = "}}";

    std::string head;
    std::shared_ptr<const std::string> params;

    /// The frame's bytes but the subscription id.
    size_t size() const { return head.size() + paramsKey.size() + params->size() + end.size(); }
};

/// What the loop is handed: a message for its recipients (shared parts around each subscription
/// id), or a whole frame for one connection.
struct Outgoing {
    std::shared_ptr<const FrameParts> parts;
    std::vector<Recipient> recipients;
    int64_t connectionId = 0;
    std::string frame;
    /// Set instead of a frame: to be called once the connection has taken what came before.
    std::function<void()> taken;
};

} // namespace

class Session;

struct Broker::Impl : std::enable_shared_from_this<Broker::Impl> {
    Impl(const BrokerConfig& brokerConfig, std::shared_ptr<Vorn::Tasks::IManager> taskManager,
         std::shared_ptr<Vorn::Log::ILog> brokerLog, std::shared_ptr<Vorn::TimeSource> timeSource, Broker* self)
        : config(brokerConfig), tasks(std::move(taskManager)), log(std::move(brokerLog)),
          time(timeSource ? std::move(timeSource) : Vorn::TimeSource::real()), frames(log, brokerConfig.version),
          owner(self)
    {
    }

    void serve();
    bool listen(asio::io_context& loop, std::string& failure);
    void accept(Acceptor& acceptor);
    void onAccepted(Socket socket);
    bool admitted(Socket& socket);
    void stopOnLoop();
    /// Delivers the first undelivered item as far as `budget` bytes go; true once it is done with.
    bool deliverSome(const Outgoing& item, size_t& budget);
    /// Queues frames for the loop; one wake-up carries everything queued before it runs.
    void post(std::vector<Outgoing> items, const Vorn::SourceLocation& where);
    void drain();
    bool stopping() const
    {
        std::lock_guard lock(mutex);
        return state == Stopping;
    }

    // Loop thread only.
    void sessionGone(Session* session);
    /// Makes room for `size` more untaken bytes within the bound of the whole server by closing the
    /// clients that go first (see ReaderStanding); false when `asking` goes first itself (it is then
    /// the one to go).
    bool roomForUntaken(size_t size, Session& asking);
    /// Sends what the last drain queued: one send per connection however many frames it got.
    void flushQueued();
    /// flushQueued() now, or at the end of the gathering window when the last one was recent.
    void flushSoon();

    const BrokerConfig config;
    const std::shared_ptr<Vorn::Tasks::IManager> tasks;
    const std::shared_ptr<Vorn::Log::ILog> log;
    /// What the limits on clients and the pause before a restart are timed on; the gathering window
    /// of sends is real time.
    const std::shared_ptr<Vorn::TimeSource> time;
    const FrameHandler frames;
    Broker* const owner;
    /// A flood of clients that take nothing is closed a few records a second, the rest counted.
    Vorn::Log::RateLimit slowLogLimit;

    mutable std::mutex mutex;
    std::condition_variable changed;
    State state = Idle;
    Manager* core = nullptr;
    int taskId = 0;
    asio::io_context* loop = nullptr;
    std::vector<Outgoing> outbox;
    bool drainPosted = false;

    // Touched only on the loop thread.
    /// Taken from the outbox and not yet delivered, and the first one's next recipient.
    std::deque<Outgoing> undelivered;
    size_t nextRecipient = 0;
    /// The blocks every client's queue is made of.
    const std::shared_ptr<detail::BlockPool> blocks = std::make_shared<detail::BlockPool>();
    /// Bytes queued for all clients and not yet taken by them, a message's payload once however
    /// many clients it waits for: bounded by config.maxUntakenBytes. Declared before the sessions'
    /// tables, whose queues hold parts of it.
    detail::UntakenTotal untaken;
    std::map<int64_t, std::shared_ptr<Session>> connections;
    std::set<Session*> sessions;
    /// Connections with frames queued since the last flush.
    std::vector<std::shared_ptr<Session>> queuedTo;
    std::vector<std::unique_ptr<Acceptor>> acceptors;
    std::unique_ptr<asio::steady_timer> stopTimer;
    std::unique_ptr<asio::steady_timer> flushTimer;
    bool flushScheduled = false;
    detail::GatherWindow gathering{gatherWindow};
};

/// One client connection, from the accepted socket to its end; lives on the loop thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Broker::Impl& impl, Socket socket)
        : m_impl(impl), m_ws(std::move(socket), impl.blocks, impl.time), m_slowTimer(m_ws.get_executor())
    {
        m_impl.sessions.insert(this);
        m_ws.next_layer().setBacklogLevel(static_cast<size_t>(std::max<int64_t>(impl.config.slowClientBytes, 0)));
        m_ws.next_layer().countUnsentIn(m_impl.untaken);
    }
    ~Session() { m_impl.sessionGone(this); }

    void run()
    {
        m_ws.next_layer().setOwner(weak_from_this(), [this] { end(); });
        m_parser.emplace();
        m_parser->header_limit(headerLimit);
        beast::get_lowest_layer(m_ws).expires_after(handshakeTimeout);
        http::async_read(m_ws.next_layer(), m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code error, size_t) { self->onRequest(error); });
    }

    /// Queues a message frame behind those still unsent; a client too slow to take it is closed.
    /// The frame leaves with the next flush (see flushSoon()). The message's payload is not copied:
    /// every subscriber's queue refers to the one `parts` holds, and the server's total counts it
    /// once for them all.
    void queueMessage(const std::shared_ptr<const FrameParts>& shared, int64_t subscriptionId)
    {
        const FrameParts& parts = *shared;
        char digits[24];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), subscriptionId).ptr;
        const std::string_view middle(digits, static_cast<size_t>(end - digits));
        const std::initializer_list<std::string_view> payload = {parts.head, middle, FrameParts::paramsKey,
                                                                 *parts.params, FrameParts::end};
        if (admit(parts.size() + middle.size(), m_ws.next_layer().addedToTotal(payload, true), true)) {
            m_ws.next_layer().appendTextFrame(payload, true, shared);
            queued();
        }
    }

    /// Queues a whole frame (an answer or a command) the same way.
    void queueFrame(const std::string& frame)
    {
        if (admit(frame.size(), m_ws.next_layer().addedToTotal({frame}, false), false)) {
            m_ws.next_layer().appendTextFrame({frame}, false);
            queued();
        }
    }

    /// `taken` runs once the client has taken every frame queued so far; not if it ends first.
    void whenTaken(std::function<void()> taken)
    {
        if (!m_ended) {
            m_ws.next_layer().whenSent(std::move(taken));
        }
    }

    void flush()
    {
        m_flushPending = false;
        if (!m_ended) {
            m_ws.next_layer().flush();
        }
    }

    /// A close frame without status code, behind every frame queued before it; the pending read
    /// then ends the session.
    void close()
    {
        if (m_closeRequested) {
            return;
        }
        m_closeRequested = true;
        if (!m_accepted || m_ended) {
            end();
        } else {
            m_ws.async_close(websocket::close_reason{}, [self = shared_from_this()](beast::error_code) {});
        }
    }

    /// What this client has not taken, the payloads it shares with others included; nothing once it
    /// is over (its queue no longer counts in the server's total).
    size_t untakenBytes() const { return m_ended ? 0 : m_ws.next_layer().unsentBytes(); }

    /// Whether this client is to be closed before `other` to keep the server within its bound.
    bool goesBefore(const Session& other) const { return detail::goesBefore(standing(), other.standing()); }

    void lookAtPeer(Vorn::TimeSource::SteadyPoint now) { m_ws.next_layer().lookAtPeer(now); }

    /// Where this client stands when the server must close one to keep within its bound.
    detail::ReaderStanding standing() const { return {m_ws.next_layer().stalledSince(), untakenBytes()}; }

    /// Closed to keep the server's total of untaken bytes within its bound.
    void closeForServerBound()
    {
        tooSlow(untakenBytes(), Vorn::format(" | totalUnsent=%zu | totalLimit=%lld", m_impl.untaken.bytes(),
                                             static_cast<long long>(m_impl.config.maxUntakenBytes)));
    }

    int64_t connectionId = 0;

private:
    void onRequest(beast::error_code error)
    {
        if (error || m_closeRequested) {
            return end();
        }
        const auto& request = m_parser->get();
        if (!websocket::is_upgrade(request)) {
            return respond(http::status::not_found, "404 File Not Found");
        }
        const auto origin = request[http::field::origin];
        if (!origin.empty()) {
            const auto& allowed = m_impl.config.allowedOrigins;
            if (std::find(allowed.begin(), allowed.end(), std::string(origin)) == allowed.end()) {
                m_impl.log->info(
                    Vorn::format("Connection not allowed from this origin. | origin=%s", std::string(origin).c_str()));
                return respond(http::status::forbidden, "Origin not allowed");
            }
        }
        beast::get_lowest_layer(m_ws).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = handshakeTimeout;
        if (m_impl.config.idleTimeout > 0) {
            timeouts.idle_timeout = std::chrono::seconds(m_impl.config.idleTimeout);
        } else if (m_impl.config.sendPingsAutomatically) {
            timeouts.idle_timeout = pingIdleTimeout;
        } else {
            timeouts.idle_timeout = websocket::stream_base::none();
        }
        timeouts.keep_alive_pings = m_impl.config.sendPingsAutomatically;
        m_ws.set_option(timeouts);
        m_ws.read_message_max(static_cast<uint32_t>(m_impl.config.maxPayloadLength));
        m_ws.auto_fragment(false);
        m_ws.async_accept(
            request, [self = shared_from_this()](beast::error_code acceptError) { self->onUpgraded(acceptError); });
    }

    void respond(http::status status, const char* text)
    {
        auto response = std::make_shared<http::response<http::string_body>>(status, m_parser->get().version());
        response->set(http::field::content_type, "text/plain");
        response->keep_alive(false);
        response->body() = text;
        response->prepare_payload();
        http::async_write(m_ws.next_layer(), *response,
                          [self = shared_from_this(), response](beast::error_code, size_t) { self->end(); });
    }

    void onUpgraded(beast::error_code error)
    {
        if (error || m_closeRequested) {
            return end();
        }
        m_accepted = true;
        Manager* core = nullptr;
        {
            std::lock_guard lock(m_impl.mutex);
            core = m_impl.core;
        }
        try {
            if (core == nullptr) {
                throw Vorn::GenericException("Broker core is not set");
            }
            connectionId = core->onClientConnected(m_impl.owner);
        } catch (const std::exception& connectError) {
            m_impl.log->error(Vorn::format("Error while connecting | error=%s", connectError.what()));
            return end();
        }
        m_core = core;
        m_impl.connections[connectionId] = shared_from_this();
        read();
    }

    void read()
    {
        m_ws.async_read(m_buffer,
                        [self = shared_from_this()](beast::error_code error, size_t) { self->onRead(error); });
    }

    void onRead(beast::error_code error)
    {
        if (error) {
            return end();
        }
        const std::string payload = beast::buffers_to_string(m_buffer.data());
        m_buffer.consume(m_buffer.size());
        const bool isText = m_ws.got_text();
        if (!m_impl.stopping()) {
            if (auto answer = m_impl.frames.handle(*m_core, connectionId, payload, isText)) {
                queueFrame(*answer);
                m_impl.flushQueued();
            }
        }
        if (!m_ended) {
            read();
        }
    }

    /// Whether a frame of `size` bytes, which adds `added` bytes to the server's total, may join the
    /// queue; a client that lets too much wait is closed and a message it would have got counts as
    /// dropped. The client's own bound is on what it has not taken, a payload it shares with others
    /// included; the server's on what the server holds, such a payload once.
    bool admit(size_t size, size_t added, bool isMessage)
    {
        const detail::OutgoingLayer& out = m_ws.next_layer();
        if (m_ended || m_closeRequested || out.closing()) {
            return false;
        }
        const size_t unsent = out.unsentBytes();
        const auto maxBytes = static_cast<size_t>(std::max<int64_t>(m_impl.config.slowClientMaxBytes, 0));
        const bool overOwnBound = unsent > 0 && unsent + size > maxBytes;
        if (overOwnBound || !m_impl.roomForUntaken(added, *this)) {
            if (isMessage) {
                reportDropped(1);
            }
            if (overOwnBound) {
                tooSlow(unsent);
            } else {
                closeForServerBound();
            }
            return false;
        }
        return true;
    }

    void tooSlow(size_t unsent, const std::string& why = {})
    {
        if (const auto line = m_impl.slowLogLimit.admit(
                Vorn::format("Messaging Broker (WebSocket) client is too slow and is closed | connectionId=%lld | "
                             "unsent=%zu%s",
                             static_cast<long long>(connectionId), unsent, why.c_str()))) {
            m_impl.log->warning(*line);
        }
        end();
    }

    /// While a backlog lasts, a timer looks again when its grace period would be over: a client
    /// whose backlog never fell back and that took no more than the backlog level meanwhile is
    /// closed, even when nothing more is published to it. A burst that the client takes within the
    /// period never gets that far, nor does a client that reads on through a long one. The timer
    /// waits as long as the time source says, in real time, and looks again until the source's
    /// time has come: a clock moved by hand is then obeyed at its next look.
    void watchBacklog()
    {
        const auto graceEnds = m_ws.next_layer().readerTimes().graceEnds(slowClientGrace());
        if (m_slowTimerArmed || m_ended || !graceEnds) {
            return;
        }
        m_slowTimerArmed = true;
        m_slowTimer.expires_after(m_impl.time->blockingTime(*graceEnds));
        m_slowTimer.async_wait([self = shared_from_this()](beast::error_code error) {
            self->m_slowTimerArmed = false;
            if (error || self->m_ended) {
                return;
            }
            if (self->m_ws.next_layer().readerTimes().tooSlow(self->m_impl.time->steadyTime(),
                                                              self->slowClientGrace())) {
                self->tooSlow(self->m_ws.next_layer().unsentBytes());
                return;
            }
            self->watchBacklog();
        });
    }

    /// How long a backlog may last.
    std::chrono::milliseconds slowClientGrace() const
    {
        return std::chrono::milliseconds(m_impl.config.slowClientGrace);
    }

    /// The first frame since the last flush puts the connection on the list the flush goes through.
    void queued()
    {
        m_ws.next_layer().lookAtPeerNowAndThen();
        watchBacklog();
        if (m_ws.next_layer().queuedBytes() >= flushThreshold) {
            m_ws.next_layer().flush();
        }
        if (!m_flushPending) {
            m_flushPending = true;
            m_impl.queuedTo.push_back(shared_from_this());
        }
    }

    void reportDropped(int64_t count)
    {
        if (m_core != nullptr && count > 0) {
            m_core->onMessagesDropped(count);
        }
    }

    /// The connection is over: the core hears of it once, the socket is closed.
    void end()
    {
        if (m_ended) {
            return;
        }
        m_ended = true;
        beast::error_code ignored;
        m_slowTimer.cancel();
        reportDropped(m_ws.next_layer().unsentMessages());
        // Its buffers go with the send the close aborts: no longer the server's to bound.
        m_ws.next_layer().stopCounting();
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).socket().close(ignored);
        if (connectionId != 0) {
            try {
                m_core->onClientDisconnected(connectionId);
            } catch (const std::exception& error) {
                m_impl.log->error(Vorn::format("Error while disconnecting | error=%s", error.what()));
            }
            m_impl.connections.erase(connectionId);
        }
    }

    Broker::Impl& m_impl;
    websocket::stream<detail::OutgoingLayer> m_ws;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::empty_body>> m_parser;
    asio::steady_timer m_slowTimer;
    bool m_slowTimerArmed = false;
    bool m_flushPending = false;
    bool m_accepted = false;
    bool m_closeRequested = false;
    bool m_ended = false;
    Manager* m_core = nullptr;
};

void Broker::Impl::sessionGone(Session* session)
{
    sessions.erase(session);
    if (sessions.empty() && stopTimer) {
        stopTimer->cancel();
    }
}

bool Broker::Impl::roomForUntaken(size_t size, Session& asking)
{
    const auto limit = static_cast<size_t>(std::max<int64_t>(config.maxUntakenBytes, 0));
    // A frame larger than the bound alone (no message: those are refused when they are sent) still
    // goes to a client that has taken everything, as under a client's own bound.
    if (untaken.bytes() == 0 || untaken.bytes() + size <= limit) {
        return true;
    }
    // Who has read lately, as the sockets tell it: a slow reader's send can wait for room for a
    // good while as its peer reads.
    const auto now = time->steadyTime();
    for (Session* session : sessions) {
        if (session->untakenBytes() > 0) {
            session->lookAtPeer(now);
        }
    }
    // A client closed gives back its own bytes and its holds on shared payloads; a payload others
    // still wait for stays counted, and the next client goes.
    while (untaken.bytes() > 0 && untaken.bytes() + size > limit) {
        Session* first = nullptr;
        for (Session* session : sessions) {
            if (session->untakenBytes() > 0 && (first == nullptr || session->goesBefore(*first))) {
                first = session;
            }
        }
        if (first == nullptr || first == &asking) {
            return first != &asking;
        }
        first->closeForServerBound();
    }
    return true;
}

bool Broker::Impl::listen(asio::io_context& ioContext, std::string& failure)
{
    acceptors.clear();
    const std::vector<asio::ip::address> addresses =
        config.localhostOnly
            ? std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}
            : std::vector<asio::ip::address>{asio::ip::address_v4::any(), asio::ip::address_v6::any()};
    for (const auto& address : addresses) {
        auto acceptor = std::make_unique<Acceptor>(ioContext.get_executor());
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(config.port));
        beast::error_code error;
        acceptor->open(endpoint.protocol(), error);
        if (error && address.is_v6()) {
            continue; // no IPv6 on this machine
        }
        if (!error && address.is_v6()) {
            acceptor->set_option(asio::ip::v6_only(true), error);
        }
        if (!error) {
            acceptor->set_option(asio::socket_base::reuse_address(true), error);
        }
        if (!error) {
            acceptor->bind(endpoint, error);
        }
        if (error && address.is_v6() && error == beast::errc::address_not_available) {
            continue;
        }
        if (!error) {
            acceptor->listen(asio::socket_base::max_listen_connections, error);
        }
        if (error) {
            acceptors.clear();
            failure = Vorn::format("address=%s | error=%s", address.to_string().c_str(), error.message().c_str());
            return false;
        }
        acceptors.push_back(std::move(acceptor));
    }
    for (auto& acceptor : acceptors) {
        accept(*acceptor);
    }
    return !acceptors.empty();
}

void Broker::Impl::accept(Acceptor& acceptor)
{
    acceptor.async_accept([this, &acceptor](beast::error_code error, Socket socket) {
        if (error) {
            if (error == asio::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
        } else {
            onAccepted(std::move(socket));
        }
        accept(acceptor);
    });
}

bool Broker::Impl::admitted(Socket& socket)
{
    if (!config.localhostOnly) {
        return true;
    }
    beast::error_code remoteError;
    beast::error_code localError;
    const tcp::endpoint remote = socket.remote_endpoint(remoteError);
    const tcp::endpoint local = socket.local_endpoint(localError);
    std::string text;
    bool allowed = false;
    if (!remoteError && !localError) {
        asio::ip::address address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        text = address.to_string();
        allowed = address.is_loopback();
    }
    if (!allowed) {
        log->info(Vorn::format("Connection not allowed from this address. | addr=%s", text.c_str()));
        return false;
    }
    // A loopback peer is any program of this machine: only this program's user and root may speak.
    const auto owner = detail::localPeerOwner(toStorage(local), toStorage(remote));
    if (!owner || (*owner != ::geteuid() && *owner != 0)) {
        log->info(Vorn::format("Connection not allowed for this user. | addr=%s | uid=%lld", text.c_str(),
                               owner ? static_cast<long long>(*owner) : -1LL));
        return false;
    }
    return true;
}

void Broker::Impl::onAccepted(Socket socket)
{
    if (!admitted(socket)) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    // Frames leave as soon as they are sent: a small send must not wait for the client's
    // acknowledgement of the previous one (the client rarely sends anything to carry it).
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentInSocket, sizeof unsentInSocket);
    std::make_shared<Session>(*this, std::move(socket))->run();
}

bool Broker::Impl::deliverSome(const Outgoing& item, size_t& budget)
{
    if (item.taken) {
        const auto found = connections.find(item.connectionId);
        if (found != connections.end()) {
            found->second->whenTaken(item.taken);
        }
        return true;
    }
    if (!item.parts) {
        const auto found = connections.find(item.connectionId);
        if (found != connections.end()) {
            found->second->queueFrame(item.frame);
        }
        budget -= std::min(budget, item.frame.size());
        return true;
    }
    const size_t frameSize = item.parts->size();
    while (nextRecipient < item.recipients.size() && budget > 0) {
        const Recipient& recipient = item.recipients[nextRecipient++];
        const auto found = connections.find(recipient.connectionId);
        if (found != connections.end()) {
            found->second->queueMessage(item.parts, recipient.subscriptionId);
            budget -= std::min(budget, frameSize);
        }
    }
    if (nextRecipient < item.recipients.size()) {
        return false;
    }
    nextRecipient = 0;
    return true;
}

void Broker::Impl::flushQueued()
{
    std::vector<std::shared_ptr<Session>> queued;
    queued.swap(queuedTo);
    for (const auto& session : queued) {
        session->flush();
    }
    // The list's storage is kept for the next drain.
    queued.clear();
    if (queuedTo.empty()) {
        queuedTo.swap(queued);
    }
}

void Broker::Impl::drain()
{
    {
        std::lock_guard lock(mutex);
        std::move(outbox.begin(), outbox.end(), std::back_inserter(undelivered));
        outbox.clear();
        drainPosted = false;
    }
    size_t budget = drainSliceBytes;
    while (!undelivered.empty() && budget > 0) {
        if (!deliverSome(undelivered.front(), budget)) {
            break;
        }
        undelivered.pop_front();
    }
    if (undelivered.empty()) {
        flushSoon();
        return;
    }
    // The rest after the sends that completed meanwhile have been seen to.
    flushQueued();
    std::lock_guard lock(mutex);
    if (!drainPosted) {
        drainPosted = true;
        asio::post(*loop, [this] { drain(); });
    }
}

void Broker::Impl::flushSoon()
{
    if (queuedTo.empty() || flushScheduled) {
        return;
    }
    if (gathering.flushNow()) {
        flushQueued();
        return;
    }
    // Messages come faster than one gathering window apart: what comes until the window's end
    // leaves with the same send to each client (a client with much gathered is sent at once, see
    // queued()). A quiet broker sends at once.
    flushScheduled = true;
    if (!flushTimer) {
        flushTimer = std::make_unique<asio::steady_timer>(*loop);
    }
    flushTimer->expires_at(gathering.end());
    flushTimer->async_wait([this](beast::error_code error) {
        flushScheduled = false;
        if (!error) {
            gathering.flushed();
            flushQueued();
        }
    });
}

void Broker::Impl::stopOnLoop()
{
    for (auto& acceptor : acceptors) {
        beast::error_code ignored;
        acceptor->close(ignored);
    }
    // Every session, admitted or still in its handshake; a copy, since closing changes the tables.
    std::vector<std::shared_ptr<Session>> open;
    for (Session* session : sessions) {
        open.push_back(session->shared_from_this());
    }
    for (const auto& session : open) {
        session->close();
    }
    if (!sessions.empty()) {
        stopTimer = std::make_unique<asio::steady_timer>(*loop, closeGrace);
        stopTimer->async_wait([this](beast::error_code error) {
            if (!error) {
                loop->stop();
            }
        });
    }
}

void Broker::Impl::post(std::vector<Outgoing> items, const Vorn::SourceLocation& where)
{
    std::lock_guard lock(mutex);
    if (state != Listening) {
        throw Vorn::InvalidOperationException(where);
    }
    if (outbox.empty()) {
        outbox.swap(items);
    } else {
        std::move(items.begin(), items.end(), std::back_inserter(outbox));
    }
    if (!drainPosted) {
        drainPosted = true;
        asio::post(*loop, [this] { drain(); });
    }
}

void Broker::Impl::serve()
{
    std::unique_lock lock(mutex);
    while (state == Starting) {
        asio::io_context ioContext(1);
        std::string failure = "error=no address to listen on";
        const bool listening = listen(ioContext, failure);
        if (listening) {
            state = Listening;
            loop = &ioContext;
        }
        lock.unlock();
        if (listening) {
            log->info(Vorn::format("Messaging Broker (WebSocket) started | port=%d", config.port));
            ioContext.run();
        } else {
            // The port is the setting to change when another program holds it.
            log->error(
                Vorn::format("Messaging Broker (WebSocket) failed to start | port=%d | %s | setting=[messages] port",
                             config.port, failure.c_str()));
        }
        // The sessions and acceptors go before the loop they belong to.
        undelivered.clear();
        nextRecipient = 0;
        queuedTo.clear();
        connections.clear();
        acceptors.clear();
        stopTimer.reset();
        flushTimer.reset();
        flushScheduled = false;
        lock.lock();
        loop = nullptr;
        outbox.clear();
        drainPosted = false;
        if (state == Stopping) {
            break;
        }
        state = Starting;
        lock.unlock();
        log->info("Messaging Broker (WebSocket) server is restarting in a while");
        lock.lock();
        time->waitUntil(lock, changed, time->steadyTime() + restartPause, [this] { return state != Starting; });
    }
}

Broker::Broker(const BrokerConfig& config, std::shared_ptr<Vorn::Tasks::IManager> tasks,
               std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::TimeSource> time)
    : m_impl(std::make_shared<Impl>(config, std::move(tasks), std::move(log), std::move(time), this))
{
}

Broker::~Broker()
{
    try {
        stop();
    } catch (...) {
    }
}

Broker::State Broker::state() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->state;
}

void Broker::start(Manager& core)
{
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->state != Idle) {
        throw Vorn::InvalidOperationException(Vorn::SourceLocation::current());
    }
    m_impl->core = &core;
    m_impl->state = Starting;
    auto task = std::make_shared<Vorn::Tasks::Task>(
        "Messaging Broker (WebSocket Events)",
        [impl = m_impl](Vorn::Tasks::RunContext&) {
            impl->serve();
            return true;
        },
        nullptr);
    task->setOptions(Vorn::Tasks::TaskOptions().setLogSubsystem(Manager::logSubsystem));
    try {
        m_impl->taskId = m_impl->tasks->addTask(task, m_impl->config.taskQueue).id;
    } catch (...) {
        m_impl->core = nullptr;
        m_impl->state = Idle;
        throw;
    }
}

void Broker::sendMessageAsync(int64_t connectionId, int64_t messageId, int64_t subscriptionId, const std::string& topic,
                              const std::string& params)
{
    sendMessagesAsync({MessageDelivery{
        messageId, topic, std::make_shared<const std::string>(params), {Recipient{connectionId, subscriptionId}}}});
}

void Broker::sendMessagesAsync(const std::vector<MessageDelivery>& messages)
{
    // A frame is the same for every recipient but the subscription id: built once per message.
    std::vector<Outgoing> items;
    items.reserve(messages.size());
    for (const MessageDelivery& message : messages) {
        auto parts = std::make_shared<FrameParts>();
        // {"opcode":1,"requestId":null,"data":{"id":..,"topic":..,"subscriptionId":<id>,"params":..}}
        parts->head = messageHead(message.messageId, message.topic);
        parts->params = message.params;
        items.push_back(Outgoing{std::move(parts), message.recipients, 0, {}, nullptr});
    }
    m_impl->post(std::move(items), Vorn::SourceLocation::current());
}

void Broker::whenTaken(int64_t connectionId, std::function<void()> taken)
{
    std::vector<Outgoing> items;
    items.push_back(Outgoing{nullptr, {}, connectionId, {}, std::move(taken)});
    m_impl->post(std::move(items), Vorn::SourceLocation::current());
}

void Broker::requireRoomForMessage(const std::string& topic, size_t paramsBytes) const
{
    // The longest frame the message can make: the longest ids, a header with a 64-bit length.
    constexpr size_t longestId = std::numeric_limits<int64_t>::digits10 + 1;
    constexpr size_t longestHeader = 10;
    const size_t frameBytes = longestHeader + messageHead(std::numeric_limits<int64_t>::max(), topic).size() +
                              longestId + FrameParts::paramsKey.size() + paramsBytes + FrameParts::end.size();
    const auto limit = static_cast<size_t>(std::max<int64_t>(m_impl->config.maxUntakenBytes, 0));
    if (frameBytes > limit) {
        throw MessageTooLargeException(frameBytes, limit, "[messages] maxUntakenBytes");
    }
}

void Broker::sendCommandAsync(int64_t connectionId, int64_t commandId,
                              const Vorn::Platform::Proxy::Messaging::Broker::Command& command)
{
    std::vector<Outgoing> items;
    items.push_back(Outgoing{
        nullptr, {}, connectionId, brokerFrame(Opcode::command, command.toJson(), std::to_string(commandId)), nullptr});
    m_impl->post(std::move(items), Vorn::SourceLocation::current());
}

void Broker::stop()
{
    int taskId = 0;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->state == Idle) {
            return;
        }
        if (m_impl->state == Listening) {
            asio::post(*m_impl->loop, [impl = m_impl.get()] { impl->stopOnLoop(); });
        }
        m_impl->state = Stopping;
        taskId = m_impl->taskId;
    }
    m_impl->changed.notify_all();
    m_impl->tasks->cancelTask(taskId);
    std::lock_guard lock(m_impl->mutex);
    m_impl->taskId = 0;
    m_impl->core = nullptr;
    m_impl->state = Idle;
}

} // namespace VornPlatform::Messaging::Broker::WebSocket
