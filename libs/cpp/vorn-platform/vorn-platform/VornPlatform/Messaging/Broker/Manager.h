#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/Exception.h>
#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/IClientInfoReceiver.h>
#include <Vorn/TimeSource.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Messaging/Broker/ClientAnnouncer.h>
#include <VornPlatform/Messaging/Broker/CommandTracker.h>
#include <VornPlatform/Messaging/Broker/Delivery.h>
#include <VornPlatform/Messaging/Broker/History.h>
#include <VornPlatform/Messaging/Broker/IBroker.h>
#include <VornPlatform/Messaging/Broker/Records.h>
#include <VornPlatform/Messaging/Broker/Router/NodeTopic.h>
#include <VornPlatform/Messaging/Broker/Throttle.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

namespace Vorn::Log {
class RateLimit;
}

namespace VornPlatform::Messaging::Broker {

class IBroker;
class ISource;

/// The broker core: topics, connected clients, their subscriptions, recent messages and the
/// commands sent to clients. Transport-neutral: a transport (IBroker) reports connections and
/// requests, sources declare topics and authorize, publishers call send(). One mutex guards all
/// state; sources, receivers and callbacks are called without it. Deliveries, replays, upkeep and
/// client notifications run on one event loop, command completions on another. The history, the
/// pacing of throttled topics, the commands and the hand-over to transports are pieces of their
/// own (History, Throttle, CommandTracker, Delivery, ClientAnnouncer) that this core drives under
/// its mutex.
class Manager {
public:
    using ClientInfo = Vorn::Platform::Proxy::Messaging::Broker::ClientInfo;
    using CommandResult = Vorn::Platform::Proxy::Messaging::Broker::CommandResult;
    using IClientInfoReceiver = Vorn::Platform::Proxy::Messaging::Broker::IClientInfoReceiver;
    using EventLoopFactory = std::function<std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper>()>;

    enum State : int32_t { Running = 0, Created = 1, Stopping = 2 };

    /// The log subsystem of the broker's records, named by the platform at its start.
    static constexpr int32_t logSubsystem = 1002;
    /// Commands open at once, sent or waiting for their client: each is held, with its params
    /// and callback, until it ends, which a caller may set years ahead. An API client holds at most
    /// a quarter of them, the clients together half (Vorn::Platform::Budget).
    static constexpr size_t maxOpenCommands = 1000;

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
        /// Subscriptions the whole broker holds at a time (those its clients left behind until
        /// they expire included), a few hundred megabytes at most: past it a subscribe is refused
        /// as one past the connection's limit is, however many connections ask.
        int64_t maxSubscriptions = 100000;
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

    /// The clock the core measures with; its transports time their limits on it too.
    const std::shared_ptr<Vorn::TimeSource>& time() const { return m_time; }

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

    /// Publishes one message on a declared topic. A message its transport could never send to any
    /// client is refused (MessageTooLargeException) and never enters the history.
    void send(const std::string& topic, const Vorn::Variant& params);

    /// The command id. Without a waiting time, an unknown client or an unsupported command is
    /// refused at once; with one, the command waits for a hello that lists it. Beyond
    /// maxOpenCommands open ones, refused (InvalidOperationException).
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
    /// The transport that carries what goes to the connection.
    IBroker& brokerOf(const Connection& connection) const;

    void scheduleUpkeep();
    void upkeep();
    /// Removes the expired orphans from `from` on, a slice now and the rest later. Under the lock.
    void removeOrphans(const std::shared_ptr<std::vector<int64_t>>& expired, size_t from);

    void deliver(const Throttle::Due& due);
    void deliverReady();
    /// Routes the batch's messages into the delivery and keeps them in the history. Takes the lock.
    void collect(const Throttle::Due& due, Delivery& delivery);
    void handOver(const Delivery& delivery);
    void replay(int64_t subscriptionId, int64_t lastMsgId);
    /// Hands the subscription its next slice of the history; true when more follows once the client
    /// has taken it. Under the lock.
    bool replaySlice(Subscription& subscription, int64_t lastMsgId, std::vector<Delivery::Failure>& failures);
    void logHandOverFailures(const std::vector<Delivery::Failure>& failures);

    void releaseClientId(const Connection& connection);
    /// The client came back on `connection` before its old connection was noticed as gone.
    void takeOverClientId(const std::string& clientId, int64_t connectionId);
    /// The receivers are told as `caller`, the client's connection.
    void callOnClientHello(const ClientInfo& info, int64_t attempt, Vorn::Platform::Caller caller);
    void notifyClientHello(const ClientInfo& info, int64_t attempt, Vorn::Platform::Caller caller);
    void notifyClientDisconnected(const std::string& clientId, Vorn::Platform::Caller caller);

    void sendCommandToConnection(Connection& connection, int64_t commandId, const std::shared_ptr<Command>& command,
                                 Outbox& out);
    void sendWaitingCommands(Connection& connection, Outbox& out);
    void postCompletions(std::vector<CommandTracker::Completion> completions);
    void postCompletion(int64_t commandId, std::shared_ptr<Command> command, CommandResult result);
    void completeCommand(int64_t commandId, const std::shared_ptr<Command>& command, const CommandResult& result);
    std::optional<int64_t> commandIdOf(const std::optional<std::string>& requestId) const;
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
    /// Clients come and go at the rate peers choose: their records are written a few a second of
    /// each kind, the rest counted into the next.
    std::shared_ptr<Vorn::Log::RateLimit> m_helloLogLimit;
    std::shared_ptr<Vorn::Log::RateLimit> m_disconnectLogLimit;
    std::shared_ptr<IBroker> m_broker;
    std::unordered_map<int64_t, Connection> m_connections;
    Router::NodeTopic m_router;
    std::vector<std::shared_ptr<ISource>> m_sources;
    int64_t m_nextId = 1;
    int64_t m_queuedCount = 0;
    int64_t m_sentCount = 0;
    std::size_t m_removedSinceTrim = 0; // single unsubscribes since memory was last given back
    std::size_t m_expiredSinceTrim = 0; // bytes of messages expired since memory was last given back
    int64_t m_droppedCount = 0;
    std::unordered_map<std::string, TopicEntry> m_topics;
    std::unordered_map<int64_t, Subscription> m_subscriptions;
    Throttle m_throttle;
    History m_history;
    CommandTracker m_commands;
    const std::shared_ptr<Vorn::Platform::Budget> m_commandBudget = Vorn::Platform::Budget::create(
        {"commands are open", "a command is open until its client finishes it or its time passes", "commands",
         maxOpenCommands, 0});
    std::unordered_map<std::string, int64_t> m_clientIds;
    ClientAnnouncer m_announcer;
    std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> m_commandLoop;
    std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> m_mainLoop;
};

} // namespace VornPlatform::Messaging::Broker
