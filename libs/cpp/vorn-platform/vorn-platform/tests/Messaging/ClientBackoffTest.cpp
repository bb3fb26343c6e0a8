// A broker connection's pauses between failed attempts: doubling from the minimum up to the
// maximum, and back to the minimum only after a connection that stayed up for a while.
#include "BrokerTestSupport.h"

#include <Vorn/Platform/IServiceCaller.h>
#include <VornPlatform/Messaging/Client/IClient.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace VornPlatform::Messaging::Client;
using Clock = std::chrono::steady_clock;

class NoCalls : public Vorn::Platform::IServiceCaller {
public:
    Vorn::Variant call(const std::string&, const std::string&, const std::string&) const override { return {}; }
};

/// Every attempt fails; the fourth "completes a handshake" and lasts `fourthLasts` on the
/// client's clock before it fails.
class FailingClient : public IClient {
public:
    FailingClient(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                  const ReconnectSettings& settings, const Vorn::Url& url, Manager* manager,
                  std::chrono::milliseconds fourthLasts)
        : IClient(std::move(log), std::move(tasks), settings, url, manager), m_fourthLasts(fourthLasts)
    {
        setClock([this] { return Clock::now() + m_clockAhead.load(); });
    }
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
            m_clockAhead = m_clockAhead.load() + m_fourthLasts;
        }
        throw Vorn::GenericException("refused");
    }
    void runIo() override {}

private:
    const std::chrono::milliseconds m_fourthLasts;
    std::atomic<std::chrono::milliseconds> m_clockAhead{std::chrono::milliseconds(0)};
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_attempts;
};

TEST(ClientBackoffTest, DoublesUpToTheMaximumAndRestartsOnlyAfterAHealthyConnection)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds fourthLasts;
        std::vector<int> pauses; ///< after attempts 1..7
    };
    // A broker that accepts and closes at once must not be asked again after the minimum pause.
    const std::vector<Case> cases = {
        {"healthy", std::chrono::milliseconds(1000), {40, 80, 160, 40, 80, 160, 160}},
        {"closed at once", std::chrono::milliseconds(0), {40, 80, 160, 160, 160, 160, 160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<Vorn::Test::CaptureLog>();
        auto pool = std::make_shared<Vorn::Async::Threads::Manager>(
            log, Vorn::Async::Threads::Options{std::chrono::seconds(10)});
        auto events = std::make_shared<Vorn::Events::Manager>(log);
        auto engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
        engine->start();
        engine->addQueue("messagingClientConnections", 2);
        NoCalls calls;
        Manager manager(Manager::Options{}, log, engine, calls);

        ReconnectSettings settings;
        settings.delayMin = std::chrono::milliseconds(40);
        settings.delayMax = std::chrono::milliseconds(160);
        settings.healthyAfter = std::chrono::milliseconds(1000);
        auto client = std::make_shared<FailingClient>(log, engine, settings, Vorn::Url("ws://127.0.0.1:1/"), &manager,
                                                      c.fourthLasts);
        client->run();
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return client->attempts().size() >= 8; }));
        client->requestStop();
        engine->stop();
        pool->stop();

        // Each pause at least as long as planned; the one after the fourth attempt tells the cases apart.
        const auto attempts = client->attempts();
        for (size_t i = 0; i < c.pauses.size(); ++i) {
            SCOPED_TRACE(i);
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1] - attempts[i]);
            EXPECT_GE(gap.count(), c.pauses[i]);
        }
    }
}

} // namespace
