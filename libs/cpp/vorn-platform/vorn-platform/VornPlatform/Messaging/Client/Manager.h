#pragma once

#include <Vorn/Log/RateLimit.h>

#include <Vorn/Net/Socket/TlsOptions.h>
#include <Vorn/Platform/Budget.h>
#include <Vorn/Url.h>
#include <VornPlatform/Messaging/Client/IClient.h>
#include <VornPlatform/Messaging/Client/Requests.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Net::Socket {
class TlsContext;
}
namespace Vorn::Platform {
class IServiceCaller;
}

namespace VornPlatform::Messaging::Client {

/// The platform's messaging client: one connection per broker URL, requests sent one at a time in
/// order, the broker's confirmations kept, subscribers' operations called for every message of
/// their subscription, everything re-established after a reconnect (with the last message id, so
/// nothing is missed), idle connections nobody needs stopped. One mutex; subscriber callbacks run
/// on the connection's thread outside it, each as the caller that subscribed it.
class Manager {
public:
    enum State : int32_t { Running = 0, Stopping = 1, Stopped = 2 };

    struct Options {
        std::string taskQueue = "platform/services";
        std::chrono::milliseconds upkeepPeriod{60000};
        std::chrono::milliseconds orphanIdleTime{600000};
        Vorn::Net::Socket::TlsOptions tlsOptions;
        ReconnectSettings reconnect;
        /// Broker URLs with a connection at once (stopping ones included, until their task ends);
        /// a request that would open one more is refused. A URL holds a place of the caller that
        /// opened it (an API client at most a quarter, the clients together half).
        size_t maxConnections = 256;
        /// What one broker URL holds for its callers at once: its subscribers' callbacks and the
        /// requests waiting to reach the broker, each the place of the caller that asked (an API
        /// client at most a quarter, the clients together half). A subscribe or hello beyond the
        /// caller's part is refused; an unsubscribe beyond it is taken while it may still undo
        /// something, as is a hello taken back while a hello holds the URL.
        size_t maxSubscriptionsPerUrl = 100;
        /// At the stop, how long a connection that is up and idle gets to close in order (its close
        /// frame answered) before it is dropped. Connections still waiting for an answer or a
        /// handshake are dropped at once: a silent broker does not hold the stop.
        std::chrono::milliseconds stopCloseGrace{2000};
    };

    enum class Added {
        Queued,
        /// Not running, or an unsubscribe (or a hello taken back) that can undo nothing: for a URL
        /// without a connection, or beyond the caller's part with nothing left to undo.
        Dropped
    };

    /// `time` runs the connections' pauses and the idle times (the system's clock unless given).
    Manager(const Options& options, std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
            Vorn::Platform::IServiceCaller& caller, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    void start();
    /// Returns once every connection's task has ended: connections that wait for the broker are
    /// dropped at once, idle ones are closed in order within `stopCloseGrace`, then dropped.
    void stop();
    /// Dropped when not running; refused (nothing queued) when it needs a connection beyond the
    /// caller's part of `maxConnections`, or a place beyond the caller's part of the URL's
    /// `maxSubscriptionsPerUrl` (Vorn::Platform::InvalidOperationException, stamped with `where`).
    /// The caller is the calling thread's (Vorn::Platform::Caller::current()).
    /// A hello without a client id takes the URL's hello back, in order with the requests before
    /// it: the broker forgets a client only when the connection its hello came on ends, so the
    /// connection is ended and made anew without it (the subscriptions made again with their last
    /// message ids, as after any reconnect), or ended for good when nothing else uses it.
    Added addRequest(const Vorn::Url& url, std::shared_ptr<Request> request,
                     const Vorn::Platform::Operation& where = {});

    // From the connections.
    void onConnected(const Vorn::Url& url);
    void onResponse(const Vorn::Url& url, const Frame& frame);
    void onMessage(const Vorn::Url& url, const Frame& frame);
    /// A command the broker sends the client a hello announced: this client executes none, so the
    /// answer is a command error for the command's request id, cut as an echo is
    /// (Vorn::Platform::echoedText; the broker records the command as failed for good). The
    /// connection goes on; the answer expects no reply. What waits to be sent is bounded by the
    /// connection (ReconnectSettings::maxQueuedBytes).
    Frame onCommand(const Vorn::Url& url, const Frame& command);
    void onClientDisconnected(const Vorn::Url& url);
    void onClientStopped(const Vorn::Url& url);

    /// Stops orphan connections and starts connections for requests that waited for a stop.
    void upkeep();
    size_t connectionCount() const;
    /// The bytes waiting to be sent to the broker at `url` (0 without a connection).
    size_t queuedBytes(const Vorn::Url& url) const;
    /// The places of `url`'s bound that the API client `caller` holds (its subscriptions' callbacks
    /// and its requests waiting to reach the broker).
    size_t placesHeldBy(const Vorn::Url& url, Vorn::Platform::Caller caller) const;
    size_t maxConnections() const { return m_options.maxConnections; }
    size_t maxSubscriptionsPerUrl() const { return m_options.maxSubscriptionsPerUrl; }
    /// The clock of this manager and its connections.
    const std::shared_ptr<Vorn::TimeSource>& time() const { return m_time; }

private:
    /// One callback of a confirmed subscription, with the place its subscribe took of the URL's
    /// bound for the caller that subscribed: the two come and go together.
    struct Subscriber {
        Callback callback;
        Vorn::Platform::Budget::Share place;
    };
    struct ClientRecord {
        std::shared_ptr<IClient> client;
        int32_t state = 0;
        std::deque<std::shared_ptr<Request>> queue;
        /// The callbacks of each confirmed subscription, in the order they were added.
        std::unordered_map<Subscription, std::vector<Subscriber>, SubscriptionHash> callbacks;
        std::unordered_map<Subscription, int64_t, SubscriptionHash> subscriptionIds;
        std::unordered_map<Subscription, int64_t, SubscriptionHash> lastMessageIds;
        std::optional<HelloData> hello;
        std::chrono::steady_clock::time_point lastActivity{};
        bool stopping = false;
    };

    ClientRecord& createClient(const Vorn::Url& url);
    ClientRecord* find(const Vorn::Url& url);
    void sendNext(ClientRecord& record);
    /// Whether the head request goes to the broker; one that does not may change the record
    /// (a callback added or removed locally) and hands its place on.
    bool isNeeded(Request& request, ClientRecord& record);
    /// A hello taken back at the head of the queue: a hello the broker confirmed ends the
    /// connection, and the next one starts at once without it. Whether it did.
    bool takeHelloBack(ClientRecord& record);
    void stopClient(ClientRecord& record);
    /// Subscribers' callbacks and the hello the connection serves, confirmed or queued; unsubscribes
    /// queued count against them.
    static int64_t usesOf(const ClientRecord& record);
    /// Beyond the caller's part of the URL's bound, whether an unsubscribe may still undo a
    /// subscription (confirmed or waiting) or a take-back a hello; what can undo nothing is dropped.
    bool mayUndo(const ClientRecord& record, const std::string& key, const Request& request) const;
    /// The bound of what the URL holds for its callers: the one it has, or a new one.
    std::shared_ptr<Vorn::Platform::Budget> boundOf(const std::string& key) const;
    /// A connection nothing uses any more is stopped at once, its descriptors given back.
    void stopWhenUnused(ClientRecord& record);
    /// A new connection for the requests that waited while the URL's last one stopped, once it
    /// has ended; none when they cancel each other out.
    void startPending(const std::string& key);

    Options m_options;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::IManager> m_tasks;
    std::shared_ptr<Vorn::TimeSource> m_time;
    std::unique_ptr<Vorn::Net::Socket::TlsContext> m_tls;
    Vorn::Platform::IServiceCaller& m_caller;
    int m_upkeeperId = 0;
    State m_state = Stopped;
    std::unordered_map<std::string, std::pair<Vorn::Url, ClientRecord>> m_clients;
    std::unordered_map<std::string, std::pair<Vorn::Url, std::deque<std::shared_ptr<Request>>>> m_pending;
    /// The URLs with a connection, or requests waiting for their next one.
    const std::shared_ptr<Vorn::Platform::Budget> m_urls;
    struct UrlHold {
        /// The URL's place in `m_urls`, its opener's.
        Vorn::Platform::Budget::Share place;
        /// What the URL holds for its callers (maxSubscriptionsPerUrl), shared out by caller.
        std::shared_ptr<Vorn::Platform::Budget> uses;
    };
    std::unordered_map<std::string, UrlHold> m_urlHolds;
    mutable std::mutex m_mutex;
    std::condition_variable m_allStopped;
    /// Brokers decide how many commands come: their warnings are bounded.
    Vorn::Log::RateLimit m_commandLogLimit;
};

} // namespace VornPlatform::Messaging::Client
