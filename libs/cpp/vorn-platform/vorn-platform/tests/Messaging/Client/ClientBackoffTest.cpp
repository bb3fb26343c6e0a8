// A broker connection's pauses between failed attempts: doubling from the minimum up to the
// maximum, and back to the minimum after a completed handshake, however short the connection.
#include "../BrokerTestSupport.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <VornPlatform/Messaging/Client/IClient.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/Requests.h>

namespace {

using namespace VornPlatform::Messaging::Client;
using VornPlatform::Messaging::Broker::Test::PrivateEngine;

class NoCalls : public Vorn::Platform::IServiceCaller {
public:
    Vorn::Variant call(const std::string&, const std::string&, const std::string&) const override { return {}; }
};

/// Every attempt fails; the fourth "completes a handshake" and lasts `fourthLasts` on the test's
/// clock before it fails.
class FailingClient : public IClient {
public:
    struct Attempt {
        Vorn::TimeSource::SteadyPoint began;
        Vorn::TimeSource::SteadyPoint ended;
    };

    FailingClient(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                  const ReconnectSettings& settings, const Vorn::Url& url, Manager* manager,
                  std::shared_ptr<Vorn::Test::ManualClock> clock, std::chrono::milliseconds fourthLasts)
        : IClient(std::move(log), std::move(tasks), settings, url, manager), m_clock(std::move(clock)),
          m_fourthLasts(fourthLasts)
    {
    }
    void send(const Frame&) override {}
    void close() override {}

    std::vector<Attempt> attempts()
    {
        std::lock_guard lock(m_mutex);
        return m_attempts;
    }

protected:
    void reset() override {}
    void connect() override
    {
        std::lock_guard lock(m_mutex);
        Attempt attempt{m_clock->steadyTime(), {}};
        if (m_attempts.size() == 3) {
            onHandshakeCompleted();
            m_clock->advance(m_fourthLasts);
        }
        attempt.ended = m_clock->steadyTime();
        m_attempts.push_back(attempt);
        throw Vorn::GenericException("refused");
    }
    void runIo() override {}

private:
    const std::shared_ptr<Vorn::Test::ManualClock> m_clock;
    const std::chrono::milliseconds m_fourthLasts;
    std::mutex m_mutex;
    std::vector<Attempt> m_attempts;
};

TEST(ClientBackoffTest, DoublesUpToTheMaximumAndRestartsAfterAHandshake)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds fourthLasts;
    };
    // At the shipped pauses, on the test's clock: 1 s doubling up to 600 s. The handshake of the
    // fourth attempt alone starts them again, also when the connection ends at once after it.
    const std::vector<int> pauses = {1, 2, 4, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}; ///< seconds
    for (const Case& c : {Case{"up for a while", std::chrono::seconds(60)}, Case{"closed at once", {}}}) {
        SCOPED_TRACE(c.name);
        PrivateEngine tasks({{"messagingClientConnections", 2}});
        NoCalls calls;
        auto clock = std::make_shared<Vorn::Test::ManualClock>();
        Manager manager(Manager::Options{}, tasks.log, tasks.engine, calls, clock);

        auto client = std::make_shared<FailingClient>(tasks.log, tasks.engine, Manager::Options{}.reconnect,
                                                      Vorn::Url("ws://127.0.0.1:1/"), &manager, clock, c.fourthLasts);
        client->run();
        // Each pause ends when the clock is moved to its end.
        while (client->attempts().size() <= pauses.size()) {
            ASSERT_TRUE(clock->advanceToNextWait());
        }
        client->requestStop();
        tasks.stop();

        // Each pause, from the end of one attempt to the start of the next, exactly as planned.
        const auto attempts = client->attempts();
        for (size_t i = 0; i < pauses.size(); ++i) {
            SCOPED_TRACE(i);
            const auto gap =
                std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1].began - attempts[i].ended);
            EXPECT_EQ(gap.count(), pauses[i] * 1000);
        }
    }
}

TEST(ClientBackoffTest, ABrokerNameThatDoesNotResolveIsRetried)
{
    // Inside a private network every lookup fails at once; the connection keeps trying.
    const auto outcome = Vorn::Test::runInPrivateNetwork([] {
        PrivateEngine tasks({{"platform/services", 2}, {"messagingClientConnections", 2}});
        NoCalls calls;
        Manager::Options options;
        options.reconnect.delayMin = std::chrono::milliseconds(20);
        options.reconnect.delayMax = std::chrono::milliseconds(40);
        Manager manager(options, tasks.log, tasks.engine, calls);
        manager.start();
        manager.addRequest(Vorn::Url("ws://broker.invalid:8095/"),
                           std::make_shared<HelloRequest>(HelloData{"c", "1", "n", {}, Vorn::Variant()}));
        std::string logged;
        const auto failures = [&] {
            logged += tasks.log->getAndClear();
            size_t count = 0;
            for (size_t at = logged.find("Client connection failed. Waiting for another attempt.");
                 at != std::string::npos;
                 at = logged.find("Client connection failed. Waiting for another attempt.", at + 1))
                ++count;
            return count;
        };
        const bool retried = Vorn::Test::waitFor([&] { return failures() >= 3; });
        manager.stop();
        tasks.stop();
        return retried ? std::string("retried") : "not retried: " + logged;
    });
    if (!outcome) {
        GTEST_SKIP() << "no private network namespace here (needs root and a container that allows it)";
    }
    EXPECT_EQ(*outcome, "retried");
}

} // namespace
