#include <Vorn/Async/AbstractActiveObjectHelper.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>
#include <Vorn/Strings.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>
#include <VornPlatform/Messaging/Broker/IBroker.h>
#include <VornPlatform/Messaging/Broker/ISource.h>
#include <VornPlatform/Messaging/Broker/Manager.h>

#include <algorithm>
#include <typeinfo>

namespace VornPlatform::Messaging::Broker {

namespace {

constexpr int32_t brokerSubsystem = 1002;
/// Expired orphans removed under one hold of the core's lock.
constexpr size_t orphanRemovalSlice = 256;

std::chrono::milliseconds wholeMilliseconds(Clock::duration duration)
{
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(duration));
}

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
    if (delay.count() > 0) {
        loop.asyncNoFuture(std::forward<F>(work), delay);
    } else {
        loop.async(std::forward<F>(work));
    }
}

std::string commandContext(const std::string& clientId, int64_t commandId)
{
    return Vorn::format("clientId=%s, commandId=%lld", clientId.c_str(), static_cast<long long>(commandId));
}

} // namespace

/// Work gathered under the core's lock and run once it is released: log records and calls out.
/// Declared before the lock it follows, so its destructor runs after the lock's.
class Manager::Outbox {
public:
    Outbox() = default;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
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

Manager::Manager(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Events::IManager> events,
                 EventLoopFactory eventLoopFactory, const Options& options, std::shared_ptr<Vorn::TimeSource> time)
    : m_options(options), m_log(std::move(log)), m_events(std::move(events)),
      m_eventLoopFactory(std::move(eventLoopFactory)), m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

Manager::~Manager()
{
    try {
        stop();
    } catch (...) {
    }
    m_stateChangedConnection.reset();
}

void Manager::requireState(std::initializer_list<int32_t> states, const Vorn::SourceLocation& where) const
{
    if (std::find(states.begin(), states.end(), m_state) == states.end()) {
        throw Vorn::InvalidOperationException(where);
    }
}

Connection& Manager::findConnection(int64_t connectionId)
{
    const auto found = m_connections.find(connectionId);
    if (found == m_connections.end()) {
        throw Vorn::GenericException("Connection not found");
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
    requireState({Created});
    for (const TopicInfo& topic : topics) {
        m_topics.try_emplace(topic.name, TopicEntry{topic, source.get()});
    }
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
    m_clientInfoReceivers.push_back(std::move(receiver));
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
    metrics.history = static_cast<int64_t>(m_history.byId.size());
    metrics.dropped = m_droppedCount;
    return metrics;
}

// ---- start and stop ---------------------------------------------------------------------------

void Manager::start()
{
    std::lock_guard startStop(m_startStopMutex);
    std::shared_ptr<IBroker> broker;
    {
        std::lock_guard lock(m_mutex);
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
        m_ready.clear();
        m_readyPosted = false;
        scheduleUpkeep();
    }
    // Running before the transport listens, so that the first client is not refused.
    try {
        broker->start(*this);
    } catch (const std::exception& error) {
        m_log->error(Vorn::format("Messaging broker failed to start. | error=%s", error.what()));
        {
            std::lock_guard lock(m_mutex);
            m_state = Created;
            m_acceptingCommands = false;
            commandLoop = std::move(m_commandLoop);
            mainLoop = std::move(m_mainLoop);
        }
        return;
    }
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
    m_history.byKey.clear();
    m_history.byId.clear();
    m_history.bytes = 0;
    m_throttled.clear();
    m_subscriptions.clear();
    m_connections.clear();
    m_clientIds.clear();
    m_sentCount = 0;
    m_queuedCount = 0;
    m_droppedCount = 0;
    m_nextId = 1;
    m_state = Created;
}

// ---- connections ------------------------------------------------------------------------------

int64_t Manager::onClientConnected(IBroker* broker)
{
    std::lock_guard lock(m_mutex);
    requireState({Running});
    const int64_t id = m_nextId++;
    Connection& connection = m_connections[id];
    connection.id = id;
    connection.broker = broker;
    return id;
}

void Manager::onClientDisconnected(int64_t connectionId)
{
    Outbox out;
    std::lock_guard lock(m_mutex);
    requireState({Running, Stopping});
    const auto found = m_connections.find(connectionId);
    if (found == m_connections.end()) {
        throw Vorn::ArgumentException("Operation argument is invalid");
    }
    Connection& connection = found->second;
    const Clock::time_point expiresAt = now() + std::chrono::milliseconds(m_options.retention);
    for (auto& [id, subscription] : connection.subscriptions) {
        subscription->connection = nullptr;
        subscription->expiresAt = expiresAt;
        subscription->state = Subscription::Orphaned;
    }
    connection.subscriptions.clear();

    if (!connection.commands.empty()) {
        m_connectionsWithCommands.erase(connectionId);
        for (auto& [commandId, command] : connection.commands) {
            postCompletion(commandId, command, CommandResult{CommandResult::ConnectionLost, {}});
        }
        connection.commands.clear();
    }

    if (connection.clientInfo) {
        const std::string clientId = connection.clientInfo->clientId;
        const auto mapped = m_clientIds.find(clientId);
        if (mapped != m_clientIds.end() && mapped->second == connectionId) {
            m_clientIds.erase(mapped);
        }
        out.add([log = m_log, clientId] {
            Vorn::Log::ThreadContext context("clientId=" + clientId, brokerSubsystem);
            log->info("Client disconnected.");
        });
        if (m_mainLoop) {
            post(*m_mainLoop, [receivers = m_clientInfoReceivers, log = m_log, clientId] {
                for (const auto& receiver : receivers) {
                    try {
                        receiver->onClientDisconnected(clientId);
                    } catch (const std::exception& error) {
                        log->warning(Vorn::format(
                            "Failed to execute callback for receiving info about client disconnected. | error=%s",
                            error.what()));
                    }
                }
            });
        }
    }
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
    if (connection.clientInfo) {
        const auto mapped = m_clientIds.find(connection.clientInfo->clientId);
        if (mapped != m_clientIds.end() && mapped->second == connectionId) {
            m_clientIds.erase(mapped);
        }
    }

    const auto previous = m_clientIds.find(clientId);
    if (previous != m_clientIds.end() && previous->second != connectionId) {
        // The same client reconnected before its old connection was noticed as gone: it takes over
        // the commands in flight, and the old connection's end is no longer the client's.
        const auto old = m_connections.find(previous->second);
        if (old != m_connections.end()) {
            for (auto& [commandId, command] : old->second.commands) {
                connection.commands[commandId] = command;
            }
            if (!old->second.commands.empty()) {
                old->second.commands.clear();
                m_connectionsWithCommands.erase(old->first);
                m_connectionsWithCommands.insert(connectionId);
            }
            old->second.clientInfo.reset();
        }
        m_clientIds.erase(previous);
    }

    ClientInfo info{clientId, clientVersion, clientName, supportedCommands, additionalInfo};
    connection.clientInfo = info;
    m_clientIds[clientId] = connectionId;
    out.add([log = m_log, clientId, data = info.toJson()] {
        Vorn::Log::ThreadContext context("clientId=" + clientId, brokerSubsystem);
        log->info("Hello received.", Vorn::Log::hidePrivateStringInJson(data), Vorn::Log::DataType(3));
    });
    callOnClientHello(info, 0);

    const auto pending = m_pendingCommands.find(clientId);
    if (pending == m_pendingCommands.end()) {
        return;
    }
    std::vector<PendingCommand> waiting;
    for (PendingCommand& entry : pending->second) {
        const std::string typeName = Vorn::Platform::Proxy::Messaging::Broker::commandTypeToString(entry.command->type);
        if (std::find(supportedCommands.begin(), supportedCommands.end(), typeName) == supportedCommands.end()) {
            waiting.push_back(std::move(entry));
            continue;
        }
        try {
            sendCommandToConnection(connection, entry.commandId, entry.command, out);
        } catch (const std::exception&) {
            // The command was accepted with an id: it must still end exactly once.
            postCompletion(entry.commandId, entry.command, CommandResult{CommandResult::NotDelivered, {}});
        }
    }
    if (waiting.empty()) {
        m_pendingCommands.erase(pending);
    } else {
        pending->second = std::move(waiting);
    }
}

void Manager::callOnClientHello(const ClientInfo& info, int64_t attempt)
{
    if (!m_mainLoop) {
        return;
    }
    post(*m_mainLoop, [this, info, attempt] { notifyClientHello(info, attempt); },
         std::chrono::milliseconds(attempt * m_options.clientInfoRetryStep));
}

void Manager::notifyClientHello(const ClientInfo& info, int64_t attempt)
{
    std::vector<std::shared_ptr<IClientInfoReceiver>> receivers;
    {
        std::lock_guard lock(m_mutex);
        if (m_clientIds.find(info.clientId) == m_clientIds.end()) {
            return;
        }
        receivers = m_clientInfoReceivers;
    }
    bool retry = false;
    for (const auto& receiver : receivers) {
        try {
            receiver->onClientHello(info);
        } catch (const std::exception& error) {
            const std::string text =
                Vorn::format("Failed to execute callback for receiving info about client. | error=%s", error.what());
            if (attempt >= m_options.maxClientInfoRetries) {
                m_log->warning(text);
            } else {
                if (m_log->levelEnabled(Vorn::Log::Level::Debug)) {
                    m_log->debug(text);
                }
                retry = true;
            }
        }
    }
    // One later pass for all receivers, however many failed, so announcements cannot multiply.
    if (retry) {
        std::lock_guard lock(m_mutex);
        callOnClientHello(info, attempt + 1);
    }
}

// ---- subscriptions ----------------------------------------------------------------------------

int64_t Manager::onSubscribe(int64_t connectionId, const std::string& authToken, const std::string& topic,
                             const Vorn::Variant& filter, int64_t lastMsgId)
{
    Filter parsed = parseFilter(filter);
    ISource* source = nullptr;
    {
        std::lock_guard lock(m_mutex);
        requireState({Running});
        requireRoomForSubscription(findConnection(connectionId));
        source = findTopic(topic).source;
    }
    if (!source->authorize(topic, filter, authToken)) {
        throw AuthorizationException();
    }

    std::lock_guard lock(m_mutex);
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
        m_subscriptions.erase(id);
        throw;
    }
    connection.subscriptions[id] = &subscription;
    if (lastMsgId != 0) {
        subscription.state = Subscription::AwaitingReplay;
        post(*m_mainLoop, [this, id, lastMsgId] { replay(id, lastMsgId); });
    }
    return id;
}

void Manager::requireRoomForSubscription(const Connection& connection) const
{
    if (static_cast<int64_t>(connection.subscriptions.size()) >= m_options.maxSubscriptionsPerConnection) {
        throw TooManySubscriptionsException(m_options.maxSubscriptionsPerConnection);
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
    if (found == m_subscriptions.end() || found->second.state != Subscription::AwaitingReplay) {
        return;
    }
    Subscription& subscription = found->second;
    const Connection& connection = *subscription.connection;
    IBroker* broker = connection.broker ? connection.broker : m_broker.get();
    // One slice at a time: what a client has not yet taken stays in the history, not in front of
    // the client. Live messages keep joining the history meanwhile, so the slices end with them.
    const auto sliceSize = static_cast<size_t>(std::max<int64_t>(m_options.replaySliceMessages, 1));
    std::vector<MessageDelivery> slice;
    int64_t lastHanded = lastMsgId;
    bool more = false;
    const auto keyed = m_history.byKey.find(subscription.historyKey());
    if (keyed != m_history.byKey.end()) {
        for (auto it = keyed->second.upper_bound(lastMsgId); it != keyed->second.end(); ++it) {
            const auto message = m_history.byId.find(*it);
            if (message == m_history.byId.end()) {
                continue;
            }
            if (slice.size() == sliceSize) {
                more = true;
                break;
            }
            Message& replayed = *message->second;
            slice.push_back(MessageDelivery{replayed.id,
                                            replayed.topic->info.name,
                                            replayed.paramsJson(),
                                            {Recipient{connection.id, subscription.id}}});
            lastHanded = replayed.id;
        }
    }
    m_sentCount += static_cast<int64_t>(slice.size());
    try {
        if (!slice.empty()) {
            broker->sendMessagesAsync(slice);
        }
        if (more) {
            // The loop outlives every call from the transport: a stop stops the transport first.
            broker->whenTaken(connection.id, [this, loop = m_mainLoop.get(), subscriptionId, lastHanded] {
                post(*loop, [this, subscriptionId, lastHanded] { replay(subscriptionId, lastHanded); });
            });
            return;
        }
    } catch (const std::exception& error) {
        for (const MessageDelivery& message : slice) {
            out.add([this, topic = message.topic, type = std::string(typeid(*broker).name()),
                     text = std::string(error.what())] { logHandOverFailure(topic, type, text); });
        }
    }
    subscription.state = Subscription::Active;
}

void Manager::onUnsubscribe(int64_t connectionId, int64_t subscriptionId)
{
    std::lock_guard lock(m_mutex);
    requireState({Running});
    Connection& connection = findConnection(connectionId);
    const auto found = m_subscriptions.find(subscriptionId);
    if (found == m_subscriptions.end() || found->second.connection != &connection) {
        throw UnknownSubscriptionException();
    }
    m_router.removeSubscription(found->second);
    connection.subscriptions.erase(subscriptionId);
    m_subscriptions.erase(found);
}

// ---- publishing -------------------------------------------------------------------------------

void Manager::send(const std::string& topic, const Vorn::Variant& params)
{
    std::lock_guard lock(m_mutex);
    requireState({Running});
    const Clock::time_point at = now();
    TopicEntry& topicEntry = findTopic(topic);
    auto message = std::make_unique<Message>();
    message->id = m_nextId++;
    message->publishedAt = at;
    message->topic = &topicEntry;
    message->params = params;

    std::shared_ptr<ThrottledTopicStats> stats;
    Clock::time_point due = at;
    const std::chrono::milliseconds throttling(topicEntry.info.throttling);
    if (throttling.count() > 0) {
        std::shared_ptr<ThrottledTopicStats>& slot = m_throttled[topic];
        if (!slot) {
            slot = std::make_shared<ThrottledTopicStats>();
        }
        stats = slot;
        if (stats->pendingBatch) {
            Batch& batch = *stats->pendingBatch;
            const std::string& key = message->mergeKey();
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                if ((*it)->mergeKey() == key) {
                    *it = std::move(message);
                    return;
                }
            }
            batch.push_back(std::move(message));
            ++m_queuedCount;
            return;
        }
        due = std::max(stats->nextSendAt + throttling, at);
        stats->nextSendAt = due;
        stats->windowEnd = due + throttling;
    }

    auto batch = std::make_shared<Batch>();
    batch->push_back(std::move(message));
    ++m_queuedCount;
    if (stats) {
        stats->pendingBatch = batch;
    }
    const std::chrono::milliseconds delay = wholeMilliseconds(due - at);
    if (delay.count() > 0) {
        post(*m_mainLoop, [this, batch, stats] { deliver(batch, stats); }, delay);
        return;
    }
    m_ready.emplace_back(std::move(batch), std::move(stats));
    if (!m_readyPosted) {
        m_readyPosted = true;
        post(*m_mainLoop, [this] { deliverReady(); });
    }
}

void Manager::deliverReady()
{
    std::vector<std::pair<std::shared_ptr<Batch>, std::shared_ptr<ThrottledTopicStats>>> ready;
    {
        std::lock_guard lock(m_mutex);
        ready.swap(m_ready);
        m_readyPosted = false;
    }
    HandOvers handOvers;
    for (const auto& [batch, stats] : ready) {
        collect(batch, stats, handOvers);
    }
    handOverAll(handOvers);
}

void Manager::deliver(const std::shared_ptr<Batch>& batch, const std::shared_ptr<ThrottledTopicStats>& stats)
{
    HandOvers handOvers;
    collect(batch, stats, handOvers);
    handOverAll(handOvers);
}

void Manager::handOverAll(HandOvers& handOvers)
{
    if (handOvers.empty()) {
        return;
    }
    // Under the lock, as every hand-over: a stop that came in since the collecting has stopped the
    // transport, and what it finds here is dropped as a delivery after the stop would be.
    struct Failure {
        std::string topic;
        std::string brokerType; // read under the lock, while the transport is sure to be there
        std::string error;
    };
    std::vector<Failure> failures;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != Running) {
            return;
        }
        for (auto& [broker, messages] : handOvers) {
            try {
                broker->sendMessagesAsync(messages);
            } catch (const std::exception& error) {
                // Not taken: one record per subscription, as when they are handed over one by one.
                for (const MessageDelivery& message : messages) {
                    for (size_t i = 0; i < message.recipients.size(); ++i) {
                        failures.push_back({message.topic, typeid(*broker).name(), error.what()});
                    }
                }
            }
        }
    }
    for (const Failure& failure : failures) {
        logHandOverFailure(failure.topic, failure.brokerType, failure.error);
    }
}

void Manager::logHandOverFailure(const std::string& topic, const std::string& brokerType, const std::string& error)
{
    m_log->error(Vorn::format("Messages: Sending of a message failed | topic=%s | broker=%s | error=%s", topic.c_str(),
                              brokerType.c_str(), error.c_str()));
}

void Manager::collect(const std::shared_ptr<Batch>& batch, const std::shared_ptr<ThrottledTopicStats>& stats,
                      HandOvers& handOvers)
{
    std::lock_guard lock(m_mutex);
    if (stats && stats->pendingBatch == batch) {
        stats->pendingBatch.reset();
    }
    const auto size = static_cast<int64_t>(batch->size());
    if (m_state != Running) {
        return;
    }
    for (std::unique_ptr<Message>& message : *batch) {
        const Router::MatchResult matched = m_router.match(*message);
        if (matched.empty()) {
            continue;
        }
        std::unordered_set<std::string> keys;
        const std::string& paramsJson = message->paramsJson();
        // One entry per transport (there is mostly one), the subscriptions in their order.
        for (Subscription* subscription : matched) {
            keys.insert(subscription->historyKey());
            if (subscription->state != Subscription::Active) {
                continue;
            }
            const Connection& connection = *subscription->connection;
            IBroker* broker = connection.broker ? connection.broker : m_broker.get();
            auto entry = std::find_if(handOvers.begin(), handOvers.end(),
                                      [broker](const auto& candidate) { return candidate.first == broker; });
            if (entry == handOvers.end()) {
                entry = handOvers.emplace(handOvers.end(), broker, std::vector<MessageDelivery>{});
            }
            std::vector<MessageDelivery>& messages = entry->second;
            if (messages.empty() || messages.back().messageId != message->id) {
                messages.push_back(MessageDelivery{message->id, message->topic->info.name, paramsJson, {}});
            }
            messages.back().recipients.push_back(Recipient{connection.id, subscription->id});
        }
        addToHistory(std::move(message), keys);
    }
    enforceHistoryBounds();
    m_queuedCount -= size;
    m_sentCount += size;
}

void Manager::onMessagesDropped(int64_t count)
{
    std::lock_guard lock(m_mutex);
    m_sentCount -= std::min(count, m_sentCount);
    m_droppedCount += count;
}

// ---- history and upkeep -----------------------------------------------------------------------

void Manager::addToHistory(std::unique_ptr<Message> message, const std::unordered_set<std::string>& keys)
{
    const int64_t id = message->id;
    for (const std::string& key : keys) {
        m_history.byKey[key].insert(id);
    }
    m_history.bytes += message->paramsJson().size();
    m_history.byId[id] = std::move(message);
}

void Manager::dropHistoryUpTo(int64_t lastRemovedId)
{
    for (auto it = m_history.byKey.begin(); it != m_history.byKey.end();) {
        std::set<int64_t>& ids = it->second;
        ids.erase(ids.begin(), ids.upper_bound(lastRemovedId));
        it = ids.empty() ? m_history.byKey.erase(it) : std::next(it);
    }
}

void Manager::enforceHistoryBounds()
{
    const auto maxMessages = static_cast<size_t>(std::max<int64_t>(m_options.historyMaxMessages, 0));
    const auto maxBytes = static_cast<size_t>(std::max<int64_t>(m_options.historyMaxBytes, 0));
    int64_t lastRemoved = 0;
    while (!m_history.byId.empty() && (m_history.byId.size() > maxMessages || m_history.bytes > maxBytes)) {
        auto oldest = m_history.byId.begin();
        m_history.bytes -= oldest->second->paramsJson().size();
        lastRemoved = oldest->first;
        m_history.byId.erase(oldest);
    }
    if (lastRemoved != 0) {
        dropHistoryUpTo(lastRemoved);
    }
}

void Manager::scheduleUpkeep()
{
    post(*m_mainLoop, [this] { upkeep(); }, std::chrono::milliseconds(m_options.upkeepPeriod));
}

void Manager::upkeep()
{
    Vorn::Log::ThreadContext::setSubsystem(brokerSubsystem);
    std::lock_guard lock(m_mutex);
    if (m_state != Running) {
        return;
    }
    const Clock::time_point at = now();
    auto expired = std::make_shared<std::vector<int64_t>>();
    for (const auto& [id, subscription] : m_subscriptions) {
        if (subscription.state == Subscription::Orphaned && subscription.expiresAt <= at) {
            expired->push_back(id);
        }
    }
    removeOrphans(expired, 0);
    for (auto it = m_throttled.begin(); it != m_throttled.end();) {
        it = it->second->windowEnd < at ? m_throttled.erase(it) : std::next(it);
    }
    const Clock::time_point oldest = at - std::chrono::milliseconds(m_options.retention);
    int64_t lastRemoved = 0;
    while (!m_history.byId.empty() && m_history.byId.begin()->second->publishedAt < oldest) {
        auto first = m_history.byId.begin();
        m_history.bytes -= first->second->paramsJson().size();
        lastRemoved = first->first;
        m_history.byId.erase(first);
    }
    if (lastRemoved != 0) {
        dropHistoryUpTo(lastRemoved);
    }
    cleanupCommands(at);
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
        if (found != m_subscriptions.end() && found->second.state == Subscription::Orphaned) {
            m_router.removeSubscription(found->second);
            m_subscriptions.erase(found);
        }
    }
    if (to < expired->size()) {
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
    if (!m_acceptingCommands) {
        throw Vorn::InvalidOperationException(Vorn::SourceLocation::current());
    }
    const std::string& clientId = command->clientId;
    const bool debug = m_log->levelEnabled(Vorn::Log::Level::Debug);
    const auto enqueue = [&](std::string reason) {
        if (debug) {
            out.add([log = m_log, reason = std::move(reason)] { log->debug(reason); });
        }
        const int64_t id = m_nextId++;
        m_pendingCommands[clientId].push_back(PendingCommand{id, command, now(), *clientAvailableTimeout});
        return id;
    };

    const auto client = m_clientIds.find(clientId);
    if (client == m_clientIds.end()) {
        if (!clientAvailableTimeout) {
            throw Vorn::InvalidOperationException(
                Vorn::format("Can not send command. | error=Unknown client '%s'", clientId.c_str()));
        }
        return enqueue(Vorn::format("Can not send command. Client '%s' not connected. Waiting for %s.",
                                    clientId.c_str(), waitingText(*clientAvailableTimeout).c_str()));
    }
    Connection& connection = findConnection(client->second);
    const std::string typeName = Vorn::Platform::Proxy::Messaging::Broker::commandTypeToString(command->type);
    const std::vector<std::string>& supported = connection.clientInfo->supportedCommands;
    if (std::find(supported.begin(), supported.end(), typeName) != supported.end()) {
        const int64_t id = m_nextId++;
        sendCommandToConnection(connection, id, command, out);
        return id;
    }
    if (!clientAvailableTimeout) {
        throw Vorn::InvalidOperationException(
            Vorn::format("Can not send command. | error=Command '%s' is not supported by client '%s'",
                         typeName.c_str(), clientId.c_str()));
    }
    return enqueue(Vorn::format("Can not send command. Command '%s' is not supported by client '%s'. Waiting for %s.",
                                typeName.c_str(), clientId.c_str(), waitingText(*clientAvailableTimeout).c_str()));
}

void Manager::sendCommandToConnection(Connection& connection, int64_t commandId,
                                      const std::shared_ptr<Command>& command, Outbox& out)
{
    if (m_log->levelEnabled(Vorn::Log::Level::Debug)) {
        out.add([log = m_log, context = commandContext(command->clientId, commandId), data = command->toJson()] {
            Vorn::Log::ThreadContext threadContext(context, brokerSubsystem);
            log->debug("Sending a command.", Vorn::Log::hidePrivateStringInJson(data), Vorn::Log::DataType(3));
        });
    }
    IBroker* broker = connection.broker ? connection.broker : m_broker.get();
    broker->sendCommandAsync(connection.id, commandId, *command);
    command->sentAt = now();
    command->lastKeepAlive = command->sentAt;
    connection.commands[commandId] = command;
    m_connectionsWithCommands.insert(connection.id);
}

std::optional<int64_t> Manager::commandIdOf(const std::optional<std::string>& requestId) const
{
    if (!requestId || !Vorn::isInt(*requestId)) {
        return std::nullopt;
    }
    try {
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
    Connection& connection = findConnection(connectionId);
    const auto found = connection.commands.find(*commandId);
    if (found != connection.commands.end()) {
        found->second->lastKeepAlive = now();
    }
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
    Connection& connection = findConnection(connectionId);
    const auto found = connection.commands.find(*commandId);
    if (found == connection.commands.end()) {
        return;
    }
    std::shared_ptr<Command> command = found->second;
    connection.commands.erase(found);
    if (connection.commands.empty()) {
        m_connectionsWithCommands.erase(connectionId);
    }
    postCompletion(*commandId, std::move(command), result);
}

void Manager::postCompletion(int64_t commandId, std::shared_ptr<Command> command, CommandResult result)
{
    if (!m_commandLoop) {
        return;
    }
    post(*m_commandLoop, [this, commandId, command = std::move(command), result = std::move(result)] {
        completeCommand(commandId, command, result);
    });
}

void Manager::completeCommand(int64_t commandId, const std::shared_ptr<Command>& command,
                              const CommandResult& result)
{
    Vorn::Log::ThreadContext context(commandContext(command->clientId, commandId), brokerSubsystem);
    if (m_log->levelEnabled(Vorn::Log::Level::Debug)) {
        std::string name;
        try {
            name = CommandResult::valueToString(result.value);
        } catch (const std::exception&) {
            name = Vorn::format("%d", result.value);
        }
        const std::string data = Vorn::format("{\"value\":\"%s\",\"data\":%s}", name.c_str(), result.data.toJson().c_str());
        m_log->debug(Vorn::format("Processing finished command. | reason=%s", name.c_str()),
                     Vorn::Log::hidePrivateStringInJson(data), Vorn::Log::DataType(3));
    }
    try {
        if (!command->callback) {
            throw std::bad_function_call();
        }
        command->callback(commandId, result);
    } catch (const std::exception& error) {
        m_log->error(Vorn::format("An error occurred while performing command callback. | error=%s", error.what()));
    }
}

void Manager::cleanupCommands(Clock::time_point at)
{
    for (auto it = m_connectionsWithCommands.begin(); it != m_connectionsWithCommands.end();) {
        const auto connection = m_connections.find(*it);
        if (connection == m_connections.end()) {
            it = m_connectionsWithCommands.erase(it);
            continue;
        }
        auto& commands = connection->second.commands;
        for (auto command = commands.begin(); command != commands.end();) {
            const Command& record = *command->second;
            if (at >= record.sentAt + std::chrono::seconds(record.executionTimeout) ||
                at >= record.lastKeepAlive + std::chrono::seconds(record.keepAliveTimeout)) {
                postCompletion(command->first, command->second, CommandResult{CommandResult::Timeout, {}});
                command = commands.erase(command);
            } else {
                ++command;
            }
        }
        it = commands.empty() ? m_connectionsWithCommands.erase(it) : std::next(it);
    }
    for (auto client = m_pendingCommands.begin(); client != m_pendingCommands.end();) {
        const bool connected = m_clientIds.find(client->first) != m_clientIds.end();
        auto& list = client->second;
        for (auto entry = list.begin(); entry != list.end();) {
            if (at >= entry->enqueuedAt + entry->timeout) {
                postCompletion(entry->commandId, entry->command,
                               CommandResult{connected ? CommandResult::NotSupported : CommandResult::NotDelivered, {}});
                entry = list.erase(entry);
            } else {
                ++entry;
            }
        }
        client = list.empty() ? m_pendingCommands.erase(client) : std::next(client);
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
        for (const int64_t connectionId : m_connectionsWithCommands) {
            const auto connection = m_connections.find(connectionId);
            if (connection == m_connections.end()) {
                continue;
            }
            for (auto& [commandId, command] : connection->second.commands) {
                postCompletion(commandId, command, CommandResult{CommandResult::Stop, {}});
            }
            connection->second.commands.clear();
        }
        m_connectionsWithCommands.clear();
        for (auto& [clientId, list] : m_pendingCommands) {
            for (PendingCommand& entry : list) {
                postCompletion(entry.commandId, entry.command, CommandResult{CommandResult::Stop, {}});
            }
        }
        m_pendingCommands.clear();
        m_acceptingCommands = false;
        commandLoop = std::move(m_commandLoop);
    }
    // The completions posted above run before the loop ends.
    commandLoop.reset();
}

} // namespace VornPlatform::Messaging::Broker
