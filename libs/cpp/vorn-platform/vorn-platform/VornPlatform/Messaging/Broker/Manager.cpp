/*
 * Runs the broker core: the topics its sources declare, the connections and subscriptions that
 * transports report, a throttle of published messages, the replay history and the commands sent to
 * clients, all guarded by one mutex. A published message goes from send() into the throttle, then
 * to a main-loop task, then through collect(), which matches it and files it in history, and
 * finally to handOver(), which calls the transports' batch sends. Replays page through the history
 * one slice per whenTaken callback. Calls out to sources, receivers and callbacks happen without
 * the lock, either between two locked phases or through the Outbox and the two event loops. Set-up
 * methods need the Created state, start() needs a broker, and stop() brings the core back to
 * Created.
 */
#include <Vorn/Async/AbstractActiveObjectHelper.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/RateLimit.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>
#include <Vorn/Strings.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>
#include <VornPlatform/Messaging/Broker/IBroker.h>
#include <VornPlatform/Messaging/Broker/ISource.h>
#include <VornPlatform/Messaging/Broker/Manager.h>

#include <algorithm>
#include <malloc.h>
#include <typeinfo>

namespace VornPlatform::Messaging::Broker {

namespace {

/// Removals of subscriptions after which the freed memory is given back to the system.
constexpr std::size_t kTrimAfterRemovals = 1000;
/// Bytes of messages the history let go after which the freed memory is given back to the system.
constexpr std::size_t kTrimAfterExpiredBytes = 16 * 1024 * 1024;

/// Expired orphans removed under one hold of the core's lock.
constexpr size_t orphanRemovalSlice = 256;

// Zero shows as "0ms" and anything else as whole seconds, so 5 s gives "5.0s".
std::string waitingText(std::chrono::seconds wait)
{
    return wait.count() == 0 ? std::string("0ms") : Vorn::format("%lld.0s", static_cast<long long>(wait.count()));
}

/// Runs the work on the loop: at once in posting order, or after the delay through its timers. Work
/// posted without delay also runs before a stop that follows it.
template <class F>
void post(Vorn::Async::AbstractActiveObjectHelper& loop, F&& work,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0))
{
    // A positive delay goes through the loop's timers. A zero or negative delay queues the work in
    // posting order.
    if (delay.count() > 0) {
        loop.asyncNoFuture(std::forward<F>(work), delay);
    } else {
        loop.async(std::forward<F>(work));
    }
}

// Gives a log context such as "clientId=abc, commandId=42".
std::string commandContext(const std::string& clientId, int64_t commandId)
{
    return Vorn::format("clientId=%s, commandId=%lld", clientId.c_str(), static_cast<long long>(commandId));
}

} // namespace

/// Work gathered under the core's lock and run once it is released: log records and calls out.
/// Declared before the lock it follows, so its destructor runs after the lock's.
class Manager::Outbox {
public:
    // Each method that uses it declares it before its lock_guard, so the lock is released before
    // these actions run.
    Outbox() = default;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    // The actions run in the order they were added. An exception from one is swallowed, so the
    // rest still run and nothing escapes the destructor.
    ~Outbox()
    {
        for (auto& action : m_actions) {
            try {
                action();
            } catch (...) {
            }
        }
    }
    void add(std::function<void()> action) { m_actions.push_back(std::move(action)); }

private:
    std::vector<std::function<void()>> m_actions;
};

// A null time source falls back to the real clock. Hello and disconnect log lines get separate
// rate limits on that same clock, and the history bounds come straight from the options.
Manager::Manager(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Events::IManager> events,
                 EventLoopFactory eventLoopFactory, const Options& options, std::shared_ptr<Vorn::TimeSource> time)
    : m_options(options), m_log(std::move(log)), m_events(std::move(events)),
      m_eventLoopFactory(std::move(eventLoopFactory)), m_time(time ? std::move(time) : Vorn::TimeSource::real()),
      m_helloLogLimit(std::make_shared<Vorn::Log::RateLimit>(10, std::chrono::seconds(1), m_time)),
      m_disconnectLogLimit(std::make_shared<Vorn::Log::RateLimit>(10, std::chrono::seconds(1), m_time)),
      m_history(History::Bounds{options.historyMaxMessages, options.historyMaxBytes}),
      m_announcer(m_log, options.maxClientInfoRetries, options.clientInfoRetryStep)
{
}

Manager::~Manager()
{
    // stop() does nothing unless the core is Running. Its errors are swallowed so the destructor
    // never throws, and the platform event subscription is dropped afterwards.
    try {
        stop();
    } catch (...) {
    }
    m_stateChangedConnection.reset();
}

void Manager::requireState(std::initializer_list<int32_t> states, const Vorn::SourceLocation& where) const
{
    // Throws InvalidOperationException with the caller's location when m_state is not one of the
    // listed states.
    if (std::find(states.begin(), states.end(), m_state) == states.end()) {
        throw Vorn::InvalidOperationException(where);
    }
}

Connection& Manager::findConnection(int64_t connectionId)
{
    const auto found = m_connections.find(connectionId);
    if (found == m_connections.end()) {
        throw UnknownConnectionException();
    }
    return found->second;
}

TopicEntry& Manager::findTopic(const std::string& topic)
{
    const auto found = m_topics.find(topic);
    if (found == m_topics.end()) {
        throw UnknownTopicException(topic);
    }
    return found->second;
}

IBroker& Manager::brokerOf(const Connection& connection) const
{
    // A connection without its own transport uses the core's broker.
    return connection.broker ? *connection.broker : *m_broker;
}

// ---- set-up -----------------------------------------------------------------------------------

void Manager::addSource(std::shared_ptr<ISource> source)
{
    {
        std::lock_guard lock(m_mutex);
        requireState({Created});
    }
    // A plug-in call: it may take its time or call back into the broker, so not under the lock.
    const std::vector<TopicInfo> topics = source->getTopics();
    std::lock_guard lock(m_mutex);
    // The state is checked again because a start may have come in during the unlocked getTopics
    // call.
    requireState({Created});
    for (const TopicInfo& topic : topics) {
        // try_emplace keeps the first source that declares a name, and later duplicates are
        // ignored.
        m_topics.try_emplace(topic.name, TopicEntry{topic, source.get()});
    }
    // The core keeps the source alive, while the topic entries hold only its raw pointer.
    m_sources.push_back(std::move(source));
}

void Manager::addBroker(std::shared_ptr<IBroker> broker)
{
    std::lock_guard lock(m_mutex);
    requireState({Created});
    m_broker = std::move(broker);
}

void Manager::addClientInfoReceiver(std::shared_ptr<IClientInfoReceiver> receiver)
{
    std::lock_guard lock(m_mutex);
    requireState({Created});
    m_announcer.addReceiver(std::move(receiver));
}

int32_t Manager::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

Manager::Metrics Manager::metrics() const
{
    std::lock_guard lock(m_mutex);
    Metrics metrics;
    metrics.connections = static_cast<int64_t>(m_connections.size());
    metrics.subscriptions = static_cast<int64_t>(m_subscriptions.size());
    metrics.queued = m_queuedCount;
    metrics.sent = m_sentCount;
    metrics.history = static_cast<int64_t>(m_history.size());
    metrics.dropped = m_droppedCount;
    return metrics;
}

// ---- start and stop ---------------------------------------------------------------------------

void Manager::start()
{
    // m_startStopMutex serialises start and stop, while m_mutex is held only in short spans so
    // that the transport and event handlers can call back in.
    std::lock_guard startStop(m_startStopMutex);
    std::shared_ptr<IBroker> broker;
    {
        std::lock_guard lock(m_mutex);
        // Starting is allowed only from Created and only once a broker has been added.
        if (m_state != Created || !m_broker) {
            throw Vorn::InvalidOperationException("Messaging broker manager cannot be started.");
        }
        broker = m_broker;
    }
    // The loops are made without the core's lock: adding their tasks raises task-engine events,
    // whose handlers may publish through this core.
    auto commandLoop = m_eventLoopFactory();
    auto mainLoop = m_eventLoopFactory();
    {
        std::lock_guard lock(m_mutex);
        m_commandLoop = std::move(commandLoop);
        m_mainLoop = std::move(mainLoop);
        m_state = Running;
        m_acceptingCommands = true;
        m_throttle.clearReady();
        // Upkeep is posted onto the loop just installed, so the loops must be in place first.
        scheduleUpkeep();
    }
    // Running before the transport listens, so that the first client is not refused.
    try {
        broker->start(*this);
    } catch (const std::exception& error) {
        m_log->error(Vorn::format("Messaging broker failed to start. | error=%s", error.what()));
        {
            std::lock_guard lock(m_mutex);
            // Back to Created. The loops move into the locals so that they are destroyed after the
            // lock is released.
            m_state = Created;
            m_acceptingCommands = false;
            commandLoop = std::move(m_commandLoop);
            mainLoop = std::move(m_mainLoop);
        }
        return;
    }
    // Subscribed only after the transport started. A platform Stopping event ends command handling
    // ahead of stop().
    m_stateChangedConnection = m_events->on<Vorn::Platform::Proxy::Events::PlatformStateChanged>(
        Vorn::Events::eventName<Vorn::Platform::Proxy::Events::PlatformStateChanged>(),
        [this](const Vorn::Platform::Proxy::Events::PlatformStateChanged& event) {
            if (event.state() == Vorn::Platform::Proxy::Events::PlatformStateChanged::Stopping) {
                stopCommands();
            }
        });
}

void Manager::stop()
{
    std::lock_guard startStop(m_startStopMutex);
    std::shared_ptr<IBroker> broker;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != Running) {
            return;
        }
        // In Stopping, calls that require Running fail while the transport shuts down, but
        // disconnects are still accepted.
        m_state = Stopping;
        broker = m_broker;
    }
    stopCommands();
    try {
        broker->stop();
    } catch (const std::exception& error) {
        m_log->error(Vorn::format("An error occurred while stopping of messaging broker. | error=%s", error.what()));
    }
    std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> mainLoop;
    {
        std::lock_guard lock(m_mutex);
        mainLoop = std::move(m_mainLoop);
    }
    // Queued deliveries run first; they find the core stopping and drop their batches.
    mainLoop.reset();

    std::lock_guard lock(m_mutex);
    m_router.children.clear();
    m_history.clear();
    m_throttle.clear();
    m_subscriptions.clear();
    m_connections.clear();
    m_clientIds.clear();
    m_sentCount = 0;
    m_queuedCount = 0;
    m_droppedCount = 0;
    // Ids restart at 1 once the maps that held them have been cleared.
    m_nextId = 1;
    m_state = Created;
}

// ---- connections ------------------------------------------------------------------------------

int64_t Manager::onClientConnected(IBroker* broker)
{
    std::lock_guard lock(m_mutex);
    requireState({Running});
    // Connections, subscriptions, messages and commands all draw from this one counter, so no two
    // of them share an id while the core runs.
    const int64_t id = m_nextId++;
    Connection& connection = m_connections[id];
    connection.id = id;
    connection.broker = broker;
    connection.caller = Vorn::Platform::Caller::newApiClient();
    return id;
}

void Manager::onClientDisconnected(int64_t connectionId)
{
    Outbox out;
    std::lock_guard lock(m_mutex);
    requireState({Running, Stopping});
    const auto found = m_connections.find(connectionId);
    if (found == m_connections.end()) {
        // An unknown connection here is an argument error, not the UnknownConnectionException that
        // findConnection throws.
        throw Vorn::ArgumentException("Operation argument is invalid");
    }
    Connection& connection = found->second;
    // The subscriptions outlive their connection as orphans until now plus retention. With a
    // retention of 60000 ms they expire a minute from now, and upkeep removes those still orphaned
    // after that.
    const Clock::time_point expiresAt = now() + std::chrono::milliseconds(m_options.retention);
    for (auto& [id, subscription] : connection.subscriptions) {
        subscription->connection = nullptr;
        subscription->expiresAt = expiresAt;
        subscription->state = Subscription::Orphaned;
    }
    connection.subscriptions.clear();
    // Commands in flight on this connection end through connectionLost, and their completions go
    // to the command loop.
    postCompletions(m_commands.connectionLost(connectionId));

    // A connection whose client id was taken over had its clientInfo reset, so no disconnect is
    // logged or announced for it.
    if (connection.clientInfo) {
        const std::string clientId = connection.clientInfo->clientId;
        releaseClientId(connection);
        out.add([log = m_log, limit = m_disconnectLogLimit, clientId] {
            if (const auto line = limit->admit("Client disconnected.")) {
                Vorn::Log::ThreadContext context("clientId=" + clientId, logSubsystem);
                log->info(*line);
            }
        });
        notifyClientDisconnected(clientId, connection.caller);
    }
    // Erased last, since the code above still reads the connection.
    m_connections.erase(found);
}

void Manager::onHello(int64_t connectionId, const std::string&, const std::string& clientId,
                      const std::string& clientVersion, const std::optional<std::string>& clientName,
                      const std::vector<std::string>& supportedCommands, const Vorn::Variant& additionalInfo)
{
    Outbox out;
    std::lock_guard lock(m_mutex);
    requireState({Running});
    Connection& connection = findConnection(connectionId);
    // A second hello on the same connection first gives up the client id it held.
    if (connection.clientInfo) {
        releaseClientId(connection);
    }
    // A client id held by another connection moves here, together with that connection's commands
    // in flight.
    takeOverClientId(clientId, connectionId);

    ClientInfo info{clientId, clientVersion, clientName, supportedCommands, additionalInfo};
    connection.clientInfo = info;
    m_clientIds[clientId] = connectionId;
    out.add([log = m_log, limit = m_helloLogLimit, clientId, data = info.toJson()] {
        if (const auto line = limit->admit("Hello received.")) {
            Vorn::Log::ThreadContext context("clientId=" + clientId, logSubsystem);
            log->info(*line, Vorn::Log::hidePrivateStringInJson(data), Vorn::Log::DataType(3));
        }
    });
    // Receivers are told later, on the main loop, starting at attempt 0.
    callOnClientHello(info, 0, connection.caller);
    // Commands waiting for this client id that its supported list now covers are handed over at
    // once.
    sendWaitingCommands(connection, out);
}

void Manager::releaseClientId(const Connection& connection)
{
    const auto mapped = m_clientIds.find(connection.clientInfo->clientId);
    // The mapping is removed only while it still points at this connection, because another
    // connection may own the id by now.
    if (mapped != m_clientIds.end() && mapped->second == connection.id) {
        m_clientIds.erase(mapped);
    }
}

void Manager::takeOverClientId(const std::string& clientId, int64_t connectionId)
{
    const auto previous = m_clientIds.find(clientId);
    // Nothing to do when the id is free or already belongs to this connection.
    if (previous == m_clientIds.end() || previous->second == connectionId) {
        return;
    }
    // The new connection takes over the commands in flight, and the old connection's end is no
    // longer the client's.
    const auto old = m_connections.find(previous->second);
    if (old != m_connections.end()) {
        m_commands.moveConnection(old->first, connectionId);
        old->second.clientInfo.reset();
    }
    m_clientIds.erase(previous);
}

void Manager::callOnClientHello(const ClientInfo& info, int64_t attempt, Vorn::Platform::Caller caller)
{
    // There is no main loop before start or after stop, and the announcement is then dropped.
    if (!m_mainLoop) {
        return;
    }
    post(
        *m_mainLoop, [this, info, attempt, caller] { notifyClientHello(info, attempt, caller); },
        m_announcer.delayOf(attempt));
}

void Manager::notifyClientHello(const ClientInfo& info, int64_t attempt, Vorn::Platform::Caller caller)
{
    ClientAnnouncer::Receivers receivers;
    {
        std::lock_guard lock(m_mutex);
        // A client id that is no longer mapped is not announced, and its retry chain ends here.
        if (m_clientIds.find(info.clientId) == m_clientIds.end()) {
            return;
        }
        receivers = m_announcer.receivers();
    }
    bool again = false;
    {
        const Vorn::Platform::CallerScope scope(caller);
        // Receivers run without the lock, under the client's caller scope. A true result asks for
        // one more attempt.
        again = m_announcer.announceHello(receivers, info, attempt);
    }
    if (again) {
        std::lock_guard lock(m_mutex);
        // The lock is needed because callOnClientHello reads m_mainLoop and the announcer.
        callOnClientHello(info, attempt + 1, caller);
    }
}

void Manager::notifyClientDisconnected(const std::string& clientId, Vorn::Platform::Caller caller)
{
    if (!m_mainLoop) {
        return;
    }
    // The receivers are copied now, under the caller's lock, and the announcement runs later
    // without it.
    post(*m_mainLoop, [this, receivers = m_announcer.receivers(), clientId, caller] {
        const Vorn::Platform::CallerScope scope(caller);
        m_announcer.announceDisconnected(receivers, clientId);
    });
}

// ---- subscriptions ----------------------------------------------------------------------------

int64_t Manager::onSubscribe(int64_t connectionId, const std::string& authToken, const std::string& topic,
                             const Vorn::Variant& filter, int64_t lastMsgId)
{
    // The filter is parsed before any lock, so a bad filter fails without touching the core.
    Filter parsed = parseFilter(filter);
    ISource* source = nullptr;
    Vorn::Platform::Caller caller;
    {
        std::lock_guard lock(m_mutex);
        requireState({Running});
        const Connection& connection = findConnection(connectionId);
        // Checked before the authorize call so that a full connection is refused without calling
        // the source.
        requireRoomForSubscription(connection);
        caller = connection.caller;
        source = findTopic(topic).source;
    }
    bool authorized = false;
    {
        const Vorn::Platform::CallerScope scope(caller);
        // authorize is a source call, so it runs without the lock and under the connection's
        // caller scope.
        authorized = source->authorize(topic, filter, authToken);
    }
    if (!authorized) {
        throw AuthorizationException();
    }

    std::lock_guard lock(m_mutex);
    // Everything is looked up and checked again after the unlocked call, since the connection may
    // be gone, the core stopped or the limits reached in the meantime.
    requireState({Running});
    Connection& connection = findConnection(connectionId);
    requireRoomForSubscription(connection);
    TopicEntry& topicEntry = findTopic(topic);
    const int64_t id = m_nextId++;
    Subscription& subscription = m_subscriptions[id];
    subscription.id = id;
    subscription.topic = &topicEntry;
    subscription.filter = std::move(parsed);
    subscription.state = Subscription::Active;
    subscription.connection = &connection;
    try {
        m_router.addSubscription(subscription);
    } catch (...) {
        // A subscription the router refused must not stay in the map.
        m_subscriptions.erase(id);
        throw;
    }
    connection.subscriptions[id] = &subscription;
    if (lastMsgId != 0) {
        // In AwaitingReplay, collect() files live messages in history but does not hand them over,
        // so the replay slices reach them in id order.
        subscription.state = Subscription::AwaitingReplay;
        post(*m_mainLoop, [this, id, lastMsgId] { replay(id, lastMsgId); });
    }
    return id;
}

void Manager::requireRoomForSubscription(const Connection& connection) const
{
    // The check is >=, so with a limit of 100 the 101st subscription throws. The per-connection
    // limit is checked before the total one.
    if (static_cast<int64_t>(connection.subscriptions.size()) >= m_options.maxSubscriptionsPerConnection) {
        throw TooManySubscriptionsException(m_options.maxSubscriptionsPerConnection);
    }
    if (static_cast<int64_t>(m_subscriptions.size()) >= m_options.maxSubscriptions) {
        throw TooManySubscriptionsException(m_options.maxSubscriptions);
    }
}

void Manager::replay(int64_t subscriptionId, int64_t lastMsgId)
{
    Outbox out;
    std::lock_guard lock(m_mutex);
    if (m_state != Running) {
        return;
    }
    const auto found = m_subscriptions.find(subscriptionId);
    // A subscription that was removed, or is no longer awaiting replay, turns a stale replay task
    // into a no-op.
    if (found == m_subscriptions.end() || found->second.state != Subscription::AwaitingReplay) {
        return;
    }
    Subscription& subscription = found->second;
    std::vector<Delivery::Failure> failures;
    // true means the next slice waits for the transport to take this one, and the subscription
    // stays AwaitingReplay.
    if (replaySlice(subscription, lastMsgId, failures)) {
        return;
    }
    out.add([this, failures = std::move(failures)] { logHandOverFailures(failures); });
    // A last slice or a failure makes the subscription Active, so live delivery resumes. Failures
    // are logged once the lock is released.
    subscription.state = Subscription::Active;
}

bool Manager::replaySlice(Subscription& subscription, int64_t lastMsgId, std::vector<Delivery::Failure>& failures)
{
    // One slice at a time: what a client has not yet taken stays in the history, not in front of
    // the client. Live messages keep joining the history meanwhile, so the slices end with them.
    const Connection& connection = *subscription.connection;
    // The connection is set here, because replay() goes on only for AwaitingReplay, and a
    // disconnect makes its subscriptions Orphaned.
    IBroker& broker = brokerOf(connection);
    const History::Slice slice = m_history.after(subscription.historyKey(), lastMsgId, m_options.replaySliceMessages);
    Delivery delivery;
    for (Message* message : slice.messages) {
        delivery.add(broker, *message, Recipient{connection.id, subscription.id});
    }
    // Replayed messages count as sent when they are handed over.
    m_sentCount += static_cast<int64_t>(slice.messages.size());
    failures = delivery.handOver();
    // The chain stops on any failure, or when the history holds nothing further under this key.
    if (!failures.empty() || !slice.more) {
        return false;
    }
    try {
        // The loop outlives every call from the transport: a stop stops the transport first.
        broker.whenTaken(connection.id, [this, loop = m_mainLoop.get(), subscriptionId = subscription.id,
                                         lastHanded = slice.messages.back()->id] {
            post(*loop, [this, subscriptionId, lastHanded] { replay(subscriptionId, lastHanded); });
        });
        return true;
    } catch (const std::exception& error) {
        // If whenTaken throws, the whole slice is reported as failed with its error.
        failures = delivery.allFailed(error.what());
        return false;
    }
}

void Manager::onUnsubscribe(int64_t connectionId, int64_t subscriptionId)
{
    std::lock_guard lock(m_mutex);
    requireState({Running});
    Connection& connection = findConnection(connectionId);
    const auto found = m_subscriptions.find(subscriptionId);
    // A subscription owned by another connection reads as unknown, and so does an orphan, whose
    // connection pointer is null.
    if (found == m_subscriptions.end() || found->second.connection != &connection) {
        throw UnknownSubscriptionException();
    }
    m_router.removeSubscription(found->second);
    connection.subscriptions.erase(subscriptionId);
    m_subscriptions.erase(found);
    if (++m_removedSinceTrim >= kTrimAfterRemovals) {
        m_removedSinceTrim = 0;
        // After every 1000 removals the memory is trimmed on the main loop, outside the lock.
        post(*m_mainLoop, [] { ::malloc_trim(0); });
    }
}

// ---- publishing -------------------------------------------------------------------------------

void Manager::send(const std::string& topic, const Vorn::Variant& params)
{
    // Written as JSON on the sender's thread, before the core's lock: the core's deliveries, its
    // history and the transport's frames share that one text, so that none of them copies or
    // escapes a sender's bytes while it holds the lock every publisher, subscriber and replay needs.
    // A message no client could be sent is refused before its text is made: it is measured by a
    // scan, not written (a task's state told with a name of tens of MiB, say, at every change).
    std::shared_ptr<IBroker> broker;
    {
        std::lock_guard lock(m_mutex);
        requireState({Running});
        // Only checks that the topic exists before any work is spent on the params.
        findTopic(topic);
        broker = m_broker;
    }
    if (broker) {
        // The size is taken by jsonSize before any text is made, and a refusal throws here,
        // outside the lock.
        broker->requireRoomForMessage(topic, params.jsonSize());
    }
    auto message = std::make_unique<Message>();
    message->params = params;
    message->sharedParamsJson();
    std::lock_guard lock(m_mutex);
    // State and topic are checked again, because a stop may have come in while the lock was free.
    requireState({Running});
    const Clock::time_point at = now();
    TopicEntry& topicEntry = findTopic(topic);
    // The id and publish time are set under the lock, so ids rise in publishing order.
    message->id = m_nextId++;
    message->publishedAt = at;
    message->topic = &topicEntry;

    Throttle::Admission admission = m_throttle.add(std::move(message), at);
    if (admission.queued) {
        ++m_queuedCount;
    }
    // A batch that must wait is delivered on its own after admission.delay. Otherwise, when wake
    // is set, one deliverReady task drains whatever is ready.
    if (admission.later) {
        post(
            *m_mainLoop, [this, due = std::move(*admission.later)] { deliver(due); }, admission.delay);
    } else if (admission.wake) {
        post(*m_mainLoop, [this] { deliverReady(); });
    }
}

void Manager::deliverReady()
{
    std::vector<Throttle::Due> ready;
    {
        std::lock_guard lock(m_mutex);
        // Taken under a short lock, and collect() locks again for each batch, so publishers are
        // not held off for the whole run.
        ready = m_throttle.takeReady();
    }
    Delivery delivery;
    for (const Throttle::Due& due : ready) {
        collect(due, delivery);
    }
    // All the ready batches go out together, in one hand-over per transport.
    handOver(delivery);
}

void Manager::deliver(const Throttle::Due& due)
{
    Delivery delivery;
    collect(due, delivery);
    handOver(delivery);
}

void Manager::handOver(const Delivery& delivery)
{
    if (delivery.empty()) {
        return;
    }
    // Under the lock, as every hand-over: a stop that came in since the collecting has stopped the
    // transport, and what it finds here is dropped as a delivery after the stop would be.
    std::vector<Delivery::Failure> failures;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != Running) {
            return;
        }
        failures = delivery.handOver();
    }
    // Failures are logged after the lock is released.
    logHandOverFailures(failures);
}

void Manager::logHandOverFailures(const std::vector<Delivery::Failure>& failures)
{
    for (const Delivery::Failure& failure : failures) {
        m_log->error(Vorn::format("Messages: Sending of a message failed | topic=%s | broker=%s | error=%s",
                                  failure.topic.c_str(), failure.brokerType.c_str(), failure.error.c_str()));
    }
}

void Manager::collect(const Throttle::Due& due, Delivery& delivery)
{
    std::lock_guard lock(m_mutex);
    // Called for every batch, including one that the state check below drops.
    Throttle::leaves(due);
    // The size is read before the messages are moved into history.
    const auto size = static_cast<int64_t>(due.first->size());
    if (m_state != Running) {
        return;
    }
    for (std::unique_ptr<Message>& message : *due.first) {
        const Router::MatchResult matched = m_router.match(*message);
        // A message no subscription matches is neither delivered nor kept in history.
        if (matched.empty()) {
            continue;
        }
        // A set, so that two subscriptions sharing a history key file the message only once under
        // it.
        std::unordered_set<std::string> keys;
        for (Subscription* subscription : matched) {
            keys.insert(subscription->historyKey());
            // Orphaned and AwaitingReplay subscriptions still get the message in history under
            // their key, but nothing is handed over to them now.
            if (subscription->state == Subscription::Active) {
                const Connection& connection = *subscription->connection;
                delivery.add(brokerOf(connection), *message, Recipient{connection.id, subscription->id});
            }
        }
        // The delivery already holds copies of the id and topic name, and the pointer to the
        // shared JSON, before the message moves into history.
        m_history.add(std::move(message), keys);
    }
    // The bounds are applied once per batch, after all of its messages have been filed.
    m_history.enforceBounds();
    m_queuedCount -= size;
    // For a batch of 3, queued drops by 3 and sent rises by 3, counting messages that matched
    // nobody too.
    m_sentCount += size;
}

void Manager::onMessagesDropped(int64_t count)
{
    std::lock_guard lock(m_mutex);
    // Sent never goes below zero: with 2 sent and 5 dropped, sent becomes 0 and dropped still
    // rises by 5.
    m_sentCount -= std::min(count, m_sentCount);
    m_droppedCount += count;
}

// ---- upkeep -----------------------------------------------------------------------------------

void Manager::scheduleUpkeep()
{
    // Each upkeep schedules the next one at its end, so each start keeps a single chain going.
    post(
        *m_mainLoop, [this] { upkeep(); }, std::chrono::milliseconds(m_options.upkeepPeriod));
}

void Manager::upkeep()
{
    Vorn::Log::ThreadContext::setSubsystem(logSubsystem);
    std::lock_guard lock(m_mutex);
    // Once the core has stopped, no next upkeep is scheduled and the chain ends.
    if (m_state != Running) {
        return;
    }
    const Clock::time_point at = now();
    // Shared so that the delayed slices of removeOrphans keep reading the same list.
    auto expired = std::make_shared<std::vector<int64_t>>();
    for (const auto& [id, subscription] : m_subscriptions) {
        if (subscription.state == Subscription::Orphaned && subscription.expiresAt <= at) {
            expired->push_back(id);
        }
    }
    removeOrphans(expired, 0);
    m_throttle.forgetIdle(at);
    // Messages published more than the retention time ago are dropped, and the bytes freed add up
    // toward the next trim.
    m_expiredSinceTrim += m_history.expireBefore(at - std::chrono::milliseconds(m_options.retention));
    if (m_expiredSinceTrim >= kTrimAfterExpiredBytes) {
        // A burst of large messages leaves its pages in malloc's arenas (the request lines it came
        // in, the frames built from it, the history's copy) long after the history let it go.
        m_expiredSinceTrim = 0;
        post(*m_mainLoop, [] { ::malloc_trim(0); });
    }
    // Waiting commands are expired. The predicate tells the tracker whether a client id is
    // connected at the moment.
    postCompletions(m_commands.expire(
        at, [this](const std::string& clientId) { return m_clientIds.find(clientId) != m_clientIds.end(); }));
    scheduleUpkeep();
}

void Manager::removeOrphans(const std::shared_ptr<std::vector<int64_t>>& expired, size_t from)
{
    // A slice at a time, the next one a moment later on the loop: the thousands of orphans a
    // client may leave behind never hold the core from everyone else for long, and a thread that
    // waits for the lock gets it between two slices. Ids are not reused while the core runs, so an
    // id still found as an orphan is the same subscription.
    const size_t to = std::min(expired->size(), from + orphanRemovalSlice);
    for (size_t i = from; i < to; ++i) {
        const auto found = m_subscriptions.find((*expired)[i]);
        // Re-checked, because the subscription may have been removed since the list was made.
        if (found != m_subscriptions.end() && found->second.state == Subscription::Orphaned) {
            m_router.removeSubscription(found->second);
            m_subscriptions.erase(found);
        }
    }
    // Trims once, after the final slice of a list of at least 1000 orphans.
    if (to == expired->size() && expired->size() >= kTrimAfterRemovals) {
        // The memory of many subscriptions stays with the process otherwise, long after they went.
        post(*m_mainLoop, [] { ::malloc_trim(0); });
    }
    if (to < expired->size()) {
        // The rest continue 1 ms later from index to, under a new lock, and only while the core is
        // still running.
        post(
            *m_mainLoop,
            [this, expired, to] {
                std::lock_guard lock(m_mutex);
                if (m_state == Running) {
                    removeOrphans(expired, to);
                }
            },
            std::chrono::milliseconds(1));
    }
}

// ---- commands ---------------------------------------------------------------------------------

int64_t Manager::sendCommand(std::shared_ptr<Command> command,
                             const std::optional<std::chrono::seconds>& clientAvailableTimeout)
{
    Outbox out;
    std::lock_guard lock(m_mutex);
    requireState({Running});
    // Once stopCommands has run, whether through the platform Stopping event or stop(), no new
    // command is accepted.
    if (!m_acceptingCommands) {
        throw Vorn::InvalidOperationException(Vorn::SourceLocation::current());
    }
    command->share = m_commandBudget->take({"Messages", "sendCommand", ""});
    const std::string& clientId = command->clientId;
    const bool debug = m_log->levelEnabled(Vorn::Log::Level::Debug);
    // enqueue dereferences clientAvailableTimeout, so it is called only on paths that have checked
    // that it is set.
    const auto enqueue = [&](std::string reason) {
        if (debug) {
            out.add([log = m_log, reason = std::move(reason)] { log->debug(reason); });
        }
        const int64_t id = m_nextId++;
        m_commands.wait(clientId, PendingCommand{id, command, now(), *clientAvailableTimeout});
        return id;
    };

    const auto client = m_clientIds.find(clientId);
    // For an unknown client, the call throws when there is no timeout, and with one the command
    // waits for that client id.
    if (client == m_clientIds.end()) {
        if (!clientAvailableTimeout) {
            throw Vorn::InvalidOperationException(Vorn::format("Can not send command. | error=Unknown client '%s'",
                                                               Vorn::Platform::echoedText(clientId).c_str()));
        }
        return enqueue(Vorn::format("Can not send command. Client '%s' not connected. Waiting for %s.",
                                    Vorn::Platform::echoedText(clientId).c_str(),
                                    waitingText(*clientAvailableTimeout).c_str()));
    }
    Connection& connection = findConnection(client->second);
    const std::string typeName = Vorn::Platform::Proxy::Messaging::Broker::commandTypeToString(command->type);
    const std::vector<std::string>& supported = connection.clientInfo->supportedCommands;
    // The command is sent directly only when the client listed its type in its hello.
    if (std::find(supported.begin(), supported.end(), typeName) != supported.end()) {
        const int64_t id = m_nextId++;
        sendCommandToConnection(connection, id, command, out);
        return id;
    }
    if (!clientAvailableTimeout) {
        throw Vorn::InvalidOperationException(
            Vorn::format("Can not send command. | error=Command '%s' is not supported by client '%s'", typeName.c_str(),
                         Vorn::Platform::echoedText(clientId).c_str()));
    }
    return enqueue(Vorn::format("Can not send command. Command '%s' is not supported by client '%s'. Waiting for %s.",
                                typeName.c_str(), Vorn::Platform::echoedText(clientId).c_str(),
                                waitingText(*clientAvailableTimeout).c_str()));
}

void Manager::sendCommandToConnection(Connection& connection, int64_t commandId,
                                      const std::shared_ptr<Command>& command, Outbox& out)
{
    if (m_log->levelEnabled(Vorn::Log::Level::Debug)) {
        out.add([log = m_log, context = commandContext(command->clientId, commandId), data = command->toJson()] {
            Vorn::Log::ThreadContext threadContext(context, logSubsystem);
            log->debug("Sending a command.", Vorn::Log::hidePrivateStringInJson(data), Vorn::Log::DataType(3));
        });
    }
    // If the transport throws, the command is not recorded as handed over and the exception
    // reaches the caller.
    brokerOf(connection).sendCommandAsync(connection.id, commandId, *command);
    m_commands.handedOver(connection.id, commandId, command, now());
}

void Manager::sendWaitingCommands(Connection& connection, Outbox& out)
{
    const ClientInfo& info = *connection.clientInfo;
    for (PendingCommand& pending : m_commands.takeSupported(info.clientId, info.supportedCommands)) {
        try {
            sendCommandToConnection(connection, pending.commandId, pending.command, out);
        } catch (const std::exception&) {
            // The command was accepted with an id: it must still end exactly once.
            postCompletion(pending.commandId, pending.command, CommandResult{CommandResult::NotDelivered, {}});
        }
    }
}

std::optional<int64_t> Manager::commandIdOf(const std::optional<std::string>& requestId) const
{
    // Only an integer request id maps to a command, and any other request id is ignored.
    if (!requestId || !Vorn::isInt(*requestId)) {
        return std::nullopt;
    }
    try {
        // A value that isInt accepts but stoll cannot convert, such as one beyond the int64 range,
        // also gives no id.
        return std::stoll(*requestId);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Manager::onCommandInProgress(int64_t connectionId, const std::optional<std::string>& requestId)
{
    std::lock_guard lock(m_mutex);
    requireState({Running});
    const std::optional<int64_t> commandId = commandIdOf(requestId);
    if (!commandId) {
        return;
    }
    // Throws UnknownConnectionException when the connection has gone.
    findConnection(connectionId);
    m_commands.inProgress(connectionId, *commandId, now());
}

void Manager::onCommandFinished(int64_t connectionId, const std::optional<std::string>& requestId,
                                const CommandResult& result)
{
    std::lock_guard lock(m_mutex);
    requireState({Running});
    const std::optional<int64_t> commandId = commandIdOf(requestId);
    if (!commandId) {
        return;
    }
    findConnection(connectionId);
    std::shared_ptr<Command> command = m_commands.finish(connectionId, *commandId);
    // A null result from finish posts no completion.
    if (command) {
        postCompletion(*commandId, std::move(command), result);
    }
}

void Manager::postCompletions(std::vector<CommandTracker::Completion> completions)
{
    for (CommandTracker::Completion& completion : completions) {
        postCompletion(completion.commandId, std::move(completion.command), std::move(completion.result));
    }
}

void Manager::postCompletion(int64_t commandId, std::shared_ptr<Command> command, CommandResult result)
{
    // Once the command loop has gone, completions are dropped.
    if (!m_commandLoop) {
        return;
    }
    post(*m_commandLoop, [this, commandId, command = std::move(command), result = std::move(result)] {
        completeCommand(commandId, command, result);
    });
}

void Manager::completeCommand(int64_t commandId, const std::shared_ptr<Command>& command, const CommandResult& result)
{
    Vorn::Log::ThreadContext context(commandContext(command->clientId, commandId), logSubsystem);
    if (m_log->levelEnabled(Vorn::Log::Level::Debug)) {
        std::string name;
        try {
            // A result value with no name falls back to its number.
            name = CommandResult::valueToString(result.value);
        } catch (const std::exception&) {
            name = Vorn::format("%d", result.value);
        }
        const std::string data =
            Vorn::format("{\"value\":\"%s\",\"data\":%s}", name.c_str(), result.data.toJson().c_str());
        m_log->debug(Vorn::format("Processing finished command. | reason=%s", name.c_str()),
                     Vorn::Log::hidePrivateStringInJson(data), Vorn::Log::DataType(3));
    }
    try {
        if (!command->callback) {
            // A missing callback is logged through the same error path as a callback that throws.
            throw std::bad_function_call();
        }
        command->callback(commandId, result);
    } catch (const std::exception& error) {
        m_log->error(Vorn::format("An error occurred while performing command callback. | error=%s", error.what()));
    }
}

void Manager::stopCommands()
{
    std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> commandLoop;
    {
        std::lock_guard lock(m_mutex);
        if (!m_acceptingCommands) {
            return;
        }
        // Every tracked command ends with Stop. The completions are posted before the loop is
        // moved out, so they run while it is being destroyed.
        postCompletions(m_commands.endAll(CommandResult::Stop));
        m_acceptingCommands = false;
        commandLoop = std::move(m_commandLoop);
    }
    // The completions posted above run before the loop ends.
    commandLoop.reset();
}

} // namespace VornPlatform::Messaging::Broker
