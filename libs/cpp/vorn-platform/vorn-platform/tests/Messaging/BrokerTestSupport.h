#pragma once

// Shared pieces of the broker tests: a router with its own records, a recording transport, a
// source with fixed answers, and a running broker core on a private task engine.

#include "support/CaptureLog.h"
#include "support/ManualClock.h"
#include "support/TaskEngineParts.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Tasks/ActiveObjectHelper.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>
#include <VornPlatform/Messaging/Broker/IBroker.h>
#include <VornPlatform/Messaging/Broker/ISource.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/Router/NodeTopic.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>

namespace VornPlatform::Messaging::Broker::Test {

/// A router over subscriptions it owns, on topics it declares on the fly.
class RouterFixture {
public:
    Subscription& add(int64_t id, const std::string& filter, const std::string& topic = "t")
    {
        Subscription& subscription = prepare(id, filter, topic);
        router.addSubscription(subscription);
        return subscription;
    }
    /// The subscription's record, made and kept here but not entered in the router.
    Subscription& prepare(int64_t id, const std::string& filter, const std::string& topic = "t")
    {
        Subscription& subscription = m_subscriptions[id];
        subscription.id = id;
        subscription.topic = &topicEntry(topic);
        subscription.filter = parseFilter(Vorn::Json::parse(filter));
        return subscription;
    }
    void remove(int64_t id) { router.removeSubscription(m_subscriptions.at(id)); }
    /// The ids of the subscriptions reached, ascending.
    std::vector<int64_t> match(const std::string& params, const std::string& topic = "t")
    {
        Message message;
        message.topic = &topicEntry(topic);
        message.params = Vorn::Json::parse(params);
        return ids(router.match(message));
    }
    static std::vector<int64_t> ids(const Router::MatchResult& result)
    {
        std::vector<int64_t> ids;
        for (const Subscription* subscription : result) {
            ids.push_back(subscription->id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    TopicEntry& topicEntry(const std::string& topic)
    {
        TopicEntry& entry = m_topics[topic];
        entry.info.name = topic;
        return entry;
    }
    /// Nodes below the root, the root not counted.
    static size_t nodeCount(const Router::Node& node)
    {
        size_t count = 0;
        for (const auto& [key, child] : node.children) {
            count += 1 + nodeCount(*child);
        }
        return count;
    }

    Router::NodeTopic router;

private:
    std::map<std::string, TopicEntry> m_topics;
    std::map<int64_t, Subscription> m_subscriptions;
};

/// A transport that records what the core hands it.
class FakeBroker : public IBroker {
public:
    struct Sent {
        int64_t connectionId;
        int64_t messageId;
        int64_t subscriptionId;
        std::string topic;
        std::string params;
    };
    struct SentCommand {
        int64_t connectionId;
        int64_t commandId;
        std::string json;
    };

    void start(Manager&) override { ++starts; }
    void sendMessageAsync(int64_t connectionId, int64_t messageId, int64_t subscriptionId, const std::string& topic,
                          const std::string& params) override
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(Sent{connectionId, messageId, subscriptionId, topic, params});
    }
    void sendCommandAsync(int64_t connectionId, int64_t commandId,
                          const Vorn::Platform::Proxy::Messaging::Broker::Command& command) override
    {
        if (failCommands) {
            throw Vorn::GenericException("transport refused");
        }
        std::lock_guard lock(m_mutex);
        m_commands.push_back(SentCommand{connectionId, commandId, command.toJson()});
    }
    void stop() override { ++stops; }
    /// Refuses params longer than `mostParamsBytes` (0: any length), as a transport bounds its frames.
    void requireRoomForMessage(const std::string&, size_t paramsBytes) const override
    {
        const size_t most = mostParamsBytes;
        if (most != 0 && paramsBytes > most) {
            throw MessageTooLargeException(paramsBytes, most, "fake");
        }
    }
    /// With `paceReplays`, the "client took it" calls wait for takeAll(); otherwise they run at once.
    void whenTaken(int64_t, std::function<void()> taken) override
    {
        std::unique_lock lock(m_mutex);
        if (!paceReplays) {
            lock.unlock();
            taken();
            return;
        }
        m_taken.push_back(std::move(taken));
    }
    /// The client takes what it was sent: runs the calls held so far.
    size_t takeAll()
    {
        std::vector<std::function<void()>> taken;
        {
            std::lock_guard lock(m_mutex);
            taken.swap(m_taken);
        }
        for (auto& call : taken) {
            call();
        }
        return taken.size();
    }

    std::vector<Sent> messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    /// The params of the messages sent to one subscription, in order.
    std::vector<std::string> paramsOf(int64_t subscriptionId)
    {
        std::vector<std::string> params;
        for (const Sent& sent : messages()) {
            if (sent.subscriptionId == subscriptionId) {
                params.push_back(sent.params);
            }
        }
        return params;
    }
    std::vector<SentCommand> commands()
    {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> failCommands{false};
    std::atomic<bool> paceReplays{false};
    std::atomic<size_t> mostParamsBytes{0};

private:
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_taken;
    std::vector<Sent> m_messages;
    std::vector<SentCommand> m_commands;
};

class FakeSource : public ISource {
public:
    explicit FakeSource(std::vector<TopicInfo> topics) : m_topics(std::move(topics)) {}
    std::vector<TopicInfo> getTopics() override { return m_topics; }
    bool authorize(const std::string& topic, const Vorn::Variant&, const std::string& authToken) override
    {
        ++authorizations;
        lastTopic = topic;
        lastCaller = Vorn::Platform::Caller::current();
        return authToken != "deny";
    }
    std::atomic<int> authorizations{0};
    std::string lastTopic;
    Vorn::Platform::Caller lastCaller; // whom the latest authorize ran for

private:
    std::vector<TopicInfo> m_topics;
};

/// A started task engine on a pool of its own, with a log that keeps what was written, for a test
/// that brings up its own client side; `stop()` stops the engine, then the pool.
struct PrivateEngine : Vorn::Test::TaskEngineParts<> {

    /// The queues to add, each with its number of workers.
    explicit PrivateEngine(std::initializer_list<std::pair<const char*, int>> queues)
    {
        engine->start();
        for (const auto& [name, workers] : queues) {
            engine->addQueue(name, workers);
        }
    }
    void stop()
    {
        engine->stop();
        pool->stop();
    }
};

/// A running broker core with short periods on a private task engine, a recording transport and
/// one source with the topics "t" (unthrottled) and "slow" (throttled by 300 ms, key "id").
struct CoreFixture : ::testing::Test, Vorn::Test::TaskEngineParts<> {
    std::shared_ptr<FakeBroker> transport = std::make_shared<FakeBroker>();
    std::shared_ptr<FakeSource> source =
        std::make_shared<FakeSource>(std::vector<TopicInfo>{TopicInfo{"t", 0, {}}, TopicInfo{"slow", 300, {"id"}}});
    std::shared_ptr<Manager> core;
    /// The core's clock: the system's plus what a test added, so tests can jump ahead.
    std::shared_ptr<Vorn::Test::ManualClock> clock =
        std::make_shared<Vorn::Test::ManualClock>(Vorn::Test::ManualClock::Flow::WithRealTime);

    static Manager::Options shortOptions()
    {
        Manager::Options options;
        options.retention = 400;
        options.upkeepPeriod = 20;
        options.clientInfoRetryStep = 20;
        return options;
    }

    void SetUp() override
    {
        engine->start();
        engine->addQueue("platform/services", 10);
        core = makeCore(coreOptions());
    }
    virtual Manager::Options coreOptions() { return shortOptions(); }

    std::shared_ptr<Manager> makeCore(const Manager::Options& options)
    {
        auto made = std::make_shared<Manager>(
            log, events,
            [log = log, engine = engine]() -> std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> {
                return std::make_unique<Vorn::Tasks::ActiveObjectHelper>(log, *engine, "platform/services",
                                                                         "Messaging Broker Manager event loop.");
            },
            options, clock);
        made->addSource(source);
        made->addBroker(makeTransport());
        return made;
    }

    /// The transport of the cores made here; the recording one unless a test needs a real one.
    virtual std::shared_ptr<IBroker> makeTransport() { return transport; }

    void TearDown() override
    {
        core->stop();
        core.reset();
        engine->stop();
        pool->stop();
    }

    /// Waits until the transport has handed over `count` messages in all.
    bool waitForMessages(size_t count)
    {
        return Vorn::Test::waitFor([&] { return transport->messages().size() >= count; });
    }
    /// Publishes and waits until the message went through delivery (sent or dropped).
    void publish(const std::string& topic, const std::string& params)
    {
        const int64_t before = core->metrics().sent;
        core->send(topic, Vorn::Json::parse(params));
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return core->metrics().sent > before; }));
    }
};

} // namespace VornPlatform::Messaging::Broker::Test
