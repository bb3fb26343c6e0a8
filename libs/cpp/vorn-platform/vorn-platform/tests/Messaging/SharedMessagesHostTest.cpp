// Large messages to many subscribers of the real host's broker at its shipped bounds: the broker
// holds one copy of a message for all its subscribers and counts it once against the bound of what
// its clients leave untaken, so subscribers that read get every message, however many they are,
// while one that reads nothing is cut by its own bound. A message no client could be sent within
// that bound is refused by "Messages send", naming the bound, instead of being dropped after a
// success.
#include "Broker/WsClient.h"
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace SharedMessages {

using Vorn::Test::waitFor;
using VornPlatform::Messaging::Broker::Test::WsClient;
using VornPlatform::Test::replyOutcome;

/// The broker's bound on what its clients leave untaken, as shipped ([messages] maxUntakenBytes).
constexpr size_t shippedUntakenBound = 64u << 20;
/// The test's messages: 4 MiB of letters each.
constexpr size_t blobBytes = 4u << 20;
/// The subscribers' receive buffers, as a client's across a network: what a subscriber has not yet
/// read stays with the broker (on loopback a socket would take megabytes of it at once).
constexpr int receiveBuffer = 64 * 1024;

/// A subscriber of "fixture.news" that reads flat out on a thread of its own: it counts the test's
/// numbered messages as they come whole and in order (the plug-in's small ticks on the topic are
/// skipped), until it has `expected` of them or the broker ends its connection. With `lastMsgId` it
/// asks for the messages after it that the broker keeps.
class Reader {
public:
    Reader(int port, int expected, int64_t lastMsgId = 0)
        : m_client(std::make_unique<WsClient>("127.0.0.1", port, "", receiveBuffer))
    {
        m_client->sendText(R"({"opcode":100,"requestId":"s","data":{"topic":"fixture.news","filter":[],"authToken":"",)"
                           R"("lastMsgId":)" +
                           std::to_string(lastMsgId) + "}}");
        // The answer comes before any message of the subscription.
        const auto answer = m_client->read(std::chrono::seconds(30));
        m_subscribed = answer && answer->starts_with(R"({"opcode":3,"requestId":"s")");
        m_thread = std::thread([this, expected] {
            while (m_got < expected) {
                // Patience only: a reader of a loaded machine may wait long for its next message.
                const auto frame = m_client->read(std::chrono::seconds(120));
                if (!frame) {
                    break;
                }
                if (frame->size() < blobBytes) {
                    continue;
                }
                if (!frame->ends_with(R"("n":)" + std::to_string(m_got.load()) + "}}}")) {
                    break;
                }
                ++m_got;
            }
            m_done = true;
        });
    }
    ~Reader() { m_thread.join(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool subscribed() const { return m_subscribed; }
    int got() const { return m_got; }
    bool done() const { return m_done; }

private:
    std::unique_ptr<WsClient> m_client;
    bool m_subscribed = false;
    std::atomic<int> m_got{0};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

class SharedMessagesHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(boot({"plugin_messages"}, "[messages]\nport=" + std::to_string(m_port) + "\n").booted());
        // The broker runs once the plug-in's topic is in.
        ASSERT_TRUE(waitFor([&] { return replyOutcome(m_host->call("Messages getMetrics {}")) == "ok"; }));
    }

    /// `count` readers, each subscribed before it returns.
    std::vector<std::unique_ptr<Reader>> readers(int count, int expected, int64_t lastMsgId = 0)
    {
        std::vector<std::unique_ptr<Reader>> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(std::make_unique<Reader>(m_port, expected, lastMsgId));
            EXPECT_TRUE(made.back()->subscribed());
        }
        return made;
    }

    /// Publishes message `n` of 4 MiB through "Messages send": the call's outcome.
    std::string publish(int n)
    {
        static const std::string blob(blobBytes, 'x');
        return replyOutcome(m_host->call(R"(Messages send {"topic":"fixture.news","params":{"n":)" + std::to_string(n) +
                                         R"(,"blob":")" + blob + R"("}})"));
    }

    /// Publishes `count` messages, each once every reader has the one two before it (or is gone):
    /// two messages in flight at a time, 8 MiB, within each reader's own bound of 16 MiB however
    /// slowly a loaded machine lets it read. Then waits for every reader to be done.
    void publishTo(const std::vector<std::unique_ptr<Reader>>& to, int count)
    {
        for (int n = 0; n < count; ++n) {
            waitFor(
                [&] {
                    return std::all_of(to.begin(), to.end(),
                                       [&](const auto& reader) { return reader->done() || reader->got() + 2 > n; });
                },
                std::chrono::seconds(120));
            EXPECT_EQ(publish(n), "ok") << "message " << n;
        }
        waitFor([&] { return std::all_of(to.begin(), to.end(), [](const auto& reader) { return reader->done(); }); },
                std::chrono::seconds(120));
    }

    Vorn::Variant metrics()
    {
        return Vorn::Json::parse(m_host->call("Messages getMetrics {}"))["data"]["/Platform/Messages"];
    }

    /// The host's Warnings of clients it closed as too slow.
    int closedAsTooSlow() const
    {
        const std::string out = m_host->process().out();
        int count = 0;
        for (size_t at = out.find("client is too slow and is closed"); at != std::string::npos;
             at = out.find("client is too slow and is closed", at + 1)) {
            ++count;
        }
        return count;
    }

    const int m_port = Vorn::Test::freeTcpPort();
};

TEST_F(SharedMessagesHostTest, EveryReaderGetsEveryMessageHoweverManyShareIt)
{
    // 20 readers of a 4 MiB message hold 80 MiB when each counts its own copy, past the 64 MiB
    // bound; 50 hold 200 MiB. The broker holds one copy of each message, and gives its count back
    // once the last reader has it: the 20 readers are sent 80 MiB of messages in all.
    struct Row {
        int readers;
        int messages;
    };
    for (const Row row : {Row{20, 20}, Row{50, 4}}) {
        SCOPED_TRACE(std::to_string(row.readers) + " readers");
        const auto subscribed = readers(row.readers, row.messages);
        publishTo(subscribed, row.messages);
        int cut = 0;
        int fewest = row.messages;
        for (const auto& reader : subscribed) {
            EXPECT_EQ(reader->got(), row.messages);
            cut += reader->got() < row.messages;
            fewest = std::min(fewest, reader->got());
        }
        std::cerr << "[ measured ] " << row.readers << " readers of " << row.messages << " messages: " << cut
                  << " cut short (the fewest got " << fewest << "), " << closedAsTooSlow()
                  << " clients closed as too slow so far\n";
    }
    // (The broker's count of dropped messages is no measure here: the plug-in's ticks still on their
    // way to the readers of a row as they leave count in it.)
    EXPECT_EQ(closedAsTooSlow(), 0) << m_host->process().out().substr(0, 4000);
}

TEST_F(SharedMessagesHostTest, ReplaysOfTheSameMessagesToManyReadersCountThemOnce)
{
    // Messages the broker keeps (for 10 s) are replayed to 20 readers that subscribe right after
    // them: each replay makes frames of its own around the one copy the broker keeps, which counts
    // once. Three messages, 12 MiB, are within one reader's own bound: sent at once, they are all
    // kept within a second or so.
    constexpr int count = 3;
    const auto first = readers(1, count);
    for (int n = 0; n < count; ++n) {
        EXPECT_EQ(publish(n), "ok") << "message " << n;
    }
    // Every message the broker still keeps comes after id 1 (the plug-in's first tick).
    const auto replayed = readers(20, count, 1);
    waitFor([&] { return std::all_of(replayed.begin(), replayed.end(), [](const auto& r) { return r->done(); }); },
            std::chrono::seconds(120));
    int cut = 0;
    for (const auto& reader : replayed) {
        EXPECT_EQ(reader->got(), count);
        cut += reader->got() < count;
    }
    std::cerr << "[ measured ] 20 replays of " << count << " messages: " << cut << " cut short\n";
    waitFor([&] { return first.front()->done(); }, std::chrono::seconds(120));
    EXPECT_EQ(first.front()->got(), count);
    EXPECT_EQ(closedAsTooSlow(), 0) << m_host->process().out().substr(0, 4000);
}

TEST_F(SharedMessagesHostTest, ASubscriberThatReadsNothingIsCutByItsOwnBoundWhileTheReadersGetEverything)
{
    // It holds every message the readers have long taken: 8 of 4 MiB pass its own bound (16 MiB)
    // by far, not the server's, since those messages are the readers' too.
    constexpr int count = 8;
    constexpr int many = 50;
    const auto subscribed = readers(many, count);
    WsClient idle("127.0.0.1", m_port, "", receiveBuffer);
    idle.sendText(R"({"opcode":100,"requestId":"s","data":{"topic":"fixture.news","filter":[],"authToken":""}})");
    ASSERT_TRUE(waitFor([&] { return static_cast<int64_t>(metrics()["subscriptions"]) == many + 1; }));
    publishTo(subscribed, count);
    for (const auto& reader : subscribed) {
        EXPECT_EQ(reader->got(), count);
    }
    // The one that reads nothing goes, and only it.
    EXPECT_TRUE(
        waitFor([&] { return static_cast<int64_t>(metrics()["connections"]) <= many; }, std::chrono::seconds(60)));
    EXPECT_EQ(static_cast<int64_t>(metrics()["connections"]), many);
    EXPECT_EQ(closedAsTooSlow(), 1) << m_host->process().out().substr(0, 4000);
    const std::string out = m_host->process().out();
    if (const size_t at = out.find("client is too slow and is closed"); at != std::string::npos) {
        std::cerr << "[ measured ] " << out.substr(at, out.find('\n', at) - at) << "\n";
    }
    EXPECT_GT(static_cast<int64_t>(metrics()["dropped"]), 0);
}

TEST_F(SharedMessagesHostTest, AMessageLargerThanTheBoundIsRefusedAtSendNamingIt)
{
    // 15 MiB of a control byte, written as JSON six bytes each: a frame of some 90 MiB, which no
    // client can be sent within the 64 MiB the broker holds for them all.
    const auto subscribed = readers(1, 1);
    const std::string line = R"(Messages send {"topic":"fixture.news","params":{"blob":")" +
                             std::string(size_t(15) << 20, '\x01') + R"("}})";
    const std::string outcome = replyOutcome(m_host->call(line));
    std::cerr << "[ measured ] " << outcome << "\n";
    EXPECT_EQ(outcome.rfind("invalidOperation: ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("| maximum=" + std::to_string(shippedUntakenBound)), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("[messages] maxUntakenBytes"), std::string::npos) << outcome;
    // Nothing was sent: the subscriber is still there for the next message, which it gets.
    EXPECT_EQ(publish(0), "ok");
    waitFor([&] { return subscribed.front()->done(); }, std::chrono::seconds(120));
    EXPECT_EQ(subscribed.front()->got(), 1);
    EXPECT_EQ(closedAsTooSlow(), 0);
    EXPECT_EQ(static_cast<int64_t>(metrics()["dropped"]), 0);
}

} // namespace SharedMessages
