// A broker connection's pauses between failed attempts: doubling from the minimum up to the
// maximum, and back to the minimum after a completed handshake.
#include "BrokerTestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <VornPlatform/Messaging/Client/IClient.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/Requests.h>

namespace {

using namespace VornPlatform::Messaging::Client;
using Clock = std::chrono::steady_clock;

class NoCalls : public Vorn::Platform::IServiceCaller {
public:
    Vorn::Variant call(const std::string&, const std::string&, const std::string&) const override { return {}; }
};

/// Every attempt fails at once; the fourth "completes a handshake" before it fails.
class FailingClient : public IClient {
public:
    using IClient::IClient;
    void send(const Frame&) override {}
    void close() override {}

    std::vector<Clock::time_point> attempts()
    {
        std::lock_guard lock(m_mutex);
        return m_attempts;
    }

protected:
    void reset() override {}
    void connect() override
    {
        std::lock_guard lock(m_mutex);
        m_attempts.push_back(Clock::now());
        if (m_attempts.size() == 4) {
            onHandshakeCompleted();
        }
        m_delays.push_back(static_cast<int>(reconnectDelay().count()));
        throw Vorn::GenericException("refused");
    }
    void runIo() override {}

private:
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_attempts;

public:
    /// The pause each attempt is followed by.
    std::vector<int> delays()
    {
        std::lock_guard lock(m_mutex);
        return m_delays;
    }

private:
    std::vector<int> m_delays;
};

TEST(ClientBackoffTest, DoublesUpToTheMaximumAndRestartsAfterAHandshake)
{
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    auto pool = std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(10)});
    auto events = std::make_shared<Vorn::Events::Manager>(log);
    auto engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    engine->start();
    engine->addQueue("messagingClientConnections", 2);
    NoCalls calls;
    Manager manager(Manager::Options{}, log, engine, calls);

    ReconnectSettings settings;
    settings.delayMin = std::chrono::milliseconds(40);
    settings.delayMax = std::chrono::milliseconds(160);
    auto client = std::make_shared<FailingClient>(log, engine, settings, Vorn::Url("ws://127.0.0.1:1/"), &manager);
    client->run();
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return client->attempts().size() >= 7; }));
    client->requestStop();
    engine->stop();
    pool->stop();

    // Pauses after attempts 1..6: 40, 80, 160, (handshake) 40, 80, 160; each at least that long.
    const auto attempts = client->attempts();
    const std::vector<int> expected = {40, 80, 160, 40, 80, 160};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1] - attempts[i]);
        EXPECT_GE(gap.count(), expected[i]);
    }
    const auto delays = client->delays();
    EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 7), (std::vector<int>{40, 80, 160, 40, 80, 160, 160}));
}

TEST(ClientBackoffTest, ABrokerNameThatDoesNotResolveIsRetried)
{
    // Inside a private network every lookup fails at once; the connection keeps trying.
    const auto outcome = Vorn::Test::runInPrivateNetwork([] {
        auto log = std::make_shared<Vorn::Test::CaptureLog>();
        auto pool = std::make_shared<Vorn::Async::Threads::Manager>(
            log, Vorn::Async::Threads::Options{std::chrono::seconds(10)});
        auto events = std::make_shared<Vorn::Events::Manager>(log);
        auto engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
        engine->start();
        engine->addQueue("platform/services", 2);
        engine->addQueue("messagingClientConnections", 2);
        NoCalls calls;
        Manager::Options options;
        options.reconnect.delayMin = std::chrono::milliseconds(20);
        options.reconnect.delayMax = std::chrono::milliseconds(40);
        Manager manager(options, log, engine, calls);
        manager.start();
        manager.addRequest(Vorn::Url("ws://broker.invalid:8095/"),
                           std::make_shared<HelloRequest>(HelloData{"c", "1", "n", {}, Vorn::Variant()}));
        std::string logged;
        const auto failures = [&] {
            logged += log->getAndClear();
            size_t count = 0;
            for (size_t at = logged.find("Client connection failed. Waiting for another attempt.");
                 at != std::string::npos;
                 at = logged.find("Client connection failed. Waiting for another attempt.", at + 1))
                ++count;
            return count;
        };
        const bool retried = Vorn::Test::waitFor([&] { return failures() >= 3; });
        manager.stop();
        engine->stop();
        pool->stop();
        return retried ? std::string("retried") : "not retried: " + logged;
    });
    if (!outcome) {
        GTEST_SKIP() << "no private network namespace here (needs root and a container that allows it)";
    }
    EXPECT_EQ(*outcome, "retried");
}

} // namespace
