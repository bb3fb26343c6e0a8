#pragma once

#include <Vorn/Exception.h>
#include <Vorn/Events/Connection.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/IClientInfoReceiver.h>
#include <Vorn/TimeSource.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Messaging/Broker/IBroker.h>
#include <VornPlatform/Messaging/Broker/Records.h>
#include <VornPlatform/Messaging/Broker/Router/NodeTopic.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vorn::Async {
class AbstractActiveObjectHelper;
}
namespace Vorn::Events {
class IManager;
}
namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::Messaging::Broker {

class IBroker;
class ISource;

/// The broker core: topics, connected clients, their subscriptions, recent messages and the
/// commands sent to clients. Transport-neutral: a transport (IBroker) reports connections and
/// requests, sources declare topics and authorize, publishers call send(). One mutex guards all
/// state; sources, receivers and callbacks are called without it. Deliveries, replays, upkeep and
/// client notifications run on one event loop, command completions on another.
class Manager {
public:
    using ClientInfo = Vorn::Platform::Proxy::Messaging::Broker::ClientInfo;
    using CommandResult = Vorn::Platform::Proxy::Messaging::Broker::CommandResult;
    using IClientInfoReceiver = Vorn::Platform::Proxy::Messaging::Broker::IClientInfoReceiver;
    using EventLoopFactory = std::function<std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper>()>;

    enum State : int32_t { Running = 0, Created = 1, Stopping = 2 };

    struct Options {
        /// Milliseconds an orphaned subscription and a delivered message are kept.
        int64_t retention = 10000;
        /// Milliseconds between two upkeep passes.
        int64_t upkeepPeriod = 5000;
        int64_t spareDuration = 30000;
        int64_t maxClientInfoRetries = 5;
        /// Milliseconds between two announcements of a client whose receiver failed, per attempt.
        int64_t clientInfoRetryStep = 8000;
        /// Bounds of the history besides its retention time; the oldest messages go first.
        int64_t historyMaxMessages = 100000;
        int64_t historyMaxBytes = 64 * 1024 * 1024;
        /// Subscriptions one connection may hold at a time; a subscribe beyond it is refused.
        int64_t maxSubscriptionsPerConnection = 10000;
        /// A replay hands over at most this many messages at a time, the next slice once the
        /// client has taken the last one, so a long history never piles up in front of a client.
        int64_t replaySliceMessages = 64;
    };

    struct Metrics {
        int64_t connections = 0;
        int64_t subscriptions = 0;
        int64_t queued = 0;
        int64_t sent = 0;
        int64_t history = 0;
        /// Messages a transport could not queue for a slow client.
        int64_t dropped = 0;
    };

    /// `time` is the steady clock the core measures with (the system's unless given).
    Manager(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Events::IManager> events,
            EventLoopFactory eventLoopFactory, const Options& options,
            std::shared_ptr<Vorn::TimeSource> time = nullptr);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    /// Created state only. The first source that declares a topic owns it. The source's
    /// getTopics runs without the core's lock.
    void addSource(std::shared_ptr<ISource> source);
    void addBroker(std::shared_ptr<IBroker> broker);
    void addClientInfoReceiver(std::shared_ptr<IClientInfoReceiver> receiver);

    void start();
    void stop();

    int64_t onClientConnected(IBroker* broker);
    void onClientDisconnected(int64_t connectionId);
    void onHello(int64_t connectionId, const std::string& authToken, const std::string& clientId,
                 const std::string& clientVersion, const std::optional<std::string>& clientName,
                 const std::vector<std::string>& supportedCommands, const Vorn::Variant& additionalInfo);
    int64_t onSubscribe(int64_t connectionId, const std::string& authToken, const std::string& topic,
                        const Vorn::Variant& filter, int64_t lastMsgId);
    void onUnsubscribe(int64_t connectionId, int64_t subscriptionId);

    /// Publishes one message on a declared topic.
    void send(const std::string& topic, const Vorn::Variant& params);

    /// The command id. Without a waiting time, an unknown client or an unsupported command is
    /// refused at once; with one, the command waits for a hello that lists it.
    int64_t sendCommand(std::shared_ptr<Command> command,
                        const std::optional<std::chrono::seconds>& clientAvailableTimeout);
    void onCommandInProgress(int64_t connectionId, const std::optional<std::string>& requestId);
    void onCommandFinished(int64_t connectionId, const std::optional<std::string>& requestId,
                           const CommandResult& result);

    /// A transport could not queue messages it was handed for a slow client: they count as
    /// dropped, not sent.
    void onMessagesDropped(int64_t count);

    Metrics metrics() const;
    int32_t state() const;

private:
    class Outbox;

    void requireState(std::initializer_list<int32_t> states,
                      const Vorn::SourceLocation& where = Vorn::SourceLocation::current()) const;
    Connection& findConnection(int64_t connectionId);
    TopicEntry& findTopic(const std::string& topic);
    void requireRoomForSubscription(const Connection& connection) const;
    Clock::time_point now() const { return m_time->steadyTime(); }

    void scheduleUpkeep();
    void upkeep();
    /// Removes the expired orphans from `from` on, a slice now and the rest later. Under the lock.
    void removeOrphans(const std::shared_ptr<std::vector<int64_t>>& expired, size_t from);
    /// What one run of the loop hands to each transport.
    using HandOvers = std::vector<std::pair<IBroker*, std::vector<MessageDelivery>>>;

    void deliver(const std::shared_ptr<Batch>& batch, const std::shared_ptr<ThrottledTopicStats>& stats);
    void deliverReady();
    void collect(const std::shared_ptr<Batch>& batch, const std::shared_ptr<ThrottledTopicStats>& stats,
                 HandOvers& handOvers);
    void handOverAll(HandOvers& handOvers);
    void replay(int64_t subscriptionId, int64_t lastMsgId);
    /// Posts the replay's next slice to the main loop, if the core still runs.
    void continueReplay(int64_t subscriptionId, int64_t lastMsgId);
    void addToHistory(std::unique_ptr<Message> message, const std::unordered_set<std::string>& keys);
    void dropHistoryUpTo(int64_t lastRemovedId);
    void enforceHistoryBounds();
    void logHandOverFailure(const std::string& topic, const std::string& brokerType, const std::string& error);

    void callOnClientHello(const ClientInfo& info, int64_t attempt);
    void notifyClientHello(const ClientInfo& info, int64_t attempt);

    void sendCommandToConnection(Connection& connection, int64_t commandId, const std::shared_ptr<Command>& command,
                                 Outbox& out);
    void postCompletion(int64_t commandId, std::shared_ptr<Command> command, CommandResult result);
    void completeCommand(int64_t commandId, const std::shared_ptr<Command>& command, const CommandResult& result);
    std::optional<int64_t> commandIdOf(const std::optional<std::string>& requestId) const;
    void cleanupCommands(Clock::time_point at);
    void stopCommands();

    mutable std::mutex m_mutex;
    /// Serialises start and stop, which call the transport and the loops outside m_mutex.
    std::mutex m_startStopMutex;
    int32_t m_state = Created;
    bool m_acceptingCommands = false;
    Options m_options;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Events::IManager> m_events;
    Vorn::Events::Connection m_stateChangedConnection;
    EventLoopFactory m_eventLoopFactory;
    std::shared_ptr<Vorn::TimeSource> m_time;
    std::shared_ptr<IBroker> m_broker;
    std::unordered_map<int64_t, Connection> m_connections;
    Router::NodeTopic m_router;
    std::vector<std::shared_ptr<ISource>> m_sources;
    int64_t m_nextId = 1;
    int64_t m_queuedCount = 0;
    int64_t m_sentCount = 0;
    int64_t m_droppedCount = 0;
    std::unordered_map<std::string, TopicEntry> m_topics;
    std::unordered_map<int64_t, Subscription> m_subscriptions;
    std::unordered_map<std::string, std::shared_ptr<ThrottledTopicStats>> m_throttled;
    /// Batches due now, in publishing order: one wake-up of the loop delivers all that queued up
    /// before it ran, instead of one wake-up (and one wait for this lock) per message.
    std::vector<std::pair<std::shared_ptr<Batch>, std::shared_ptr<ThrottledTopicStats>>> m_ready;
    bool m_readyPosted = false;
    History m_history;
    std::unordered_map<std::string, int64_t> m_clientIds;
    std::unordered_set<int64_t> m_connectionsWithCommands;
    std::unordered_map<std::string, std::vector<PendingCommand>> m_pendingCommands;
    std::vector<std::shared_ptr<IClientInfoReceiver>> m_clientInfoReceivers;
    std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> m_commandLoop;
    std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> m_mainLoop;
};

} // namespace VornPlatform::Messaging::Broker
