// The client announcer on its own: a hello a receiver failed is due again a step later per
// attempt, up to the bound, then only warned about; a failing receiver never keeps the others
// from hearing.
#include "support/CaptureLog.h"

#include <gtest/gtest.h>
#include <Vorn/Exception.h>
#include <VornPlatform/Messaging/Broker/ClientAnnouncer.h>

#include <string>
#include <vector>

namespace {

using namespace VornPlatform::Messaging::Broker;

// A receiver that records each notification in seen before it may throw. A failing receiver
// therefore still shows that it was called.
class AnnouncedReceiver : public ClientAnnouncer::IClientInfoReceiver {
public:
    explicit AnnouncedReceiver(bool fails) : m_fails(fails) {}
    void onClientHello(const ClientAnnouncer::ClientInfo& info) override { heard("hello " + info.clientId); }
    void onClientDisconnected(const std::string& clientId) override { heard("gone " + clientId); }
    std::vector<std::string> seen;

private:
    void heard(const std::string& what)
    {
        seen.push_back(what);
        if (m_fails) {
            throw Vorn::GenericException("receiver not ready");
        }
    }
    bool m_fails;
};

// Counts only Warning-level records in the capture log, ignoring every other level.
size_t warnings(Vorn::Test::CaptureLog& log)
{
    size_t count = 0;
    for (const auto& record : log.records()) {
        count += record.level == Vorn::Log::Level::Warning ? 1 : 0;
    }
    return count;
}

TEST(ClientAnnouncerTest, RetriesAFailedHelloBoundedlyAndTellsEveryReceiver)
{
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    // The two numbers set the retry rule, as the rows below show. The delay is the attempt times
    // 8000 ms (4 × 8000 = 32000), and at attempt 5 a failed hello is no longer retried.
    ClientAnnouncer announcer(log, 5, 8000);
    auto failing = std::make_shared<AnnouncedReceiver>(true);
    auto listening = std::make_shared<AnnouncedReceiver>(false);
    announcer.addReceiver(failing);
    announcer.addReceiver(listening);
    ClientAnnouncer::ClientInfo info;
    info.clientId = "c";

    struct Case {
        int64_t attempt;
        int64_t delayMs;
        bool retry;
    };
    // At attempts 0 and 4 the failure asks for a retry without a warning. At attempt 5 the delay
    // is 40000 ms, no retry is asked for, and exactly one warning is logged.
    for (const Case& c : {Case{0, 0, true}, Case{4, 32000, true}, Case{5, 40000, false}}) {
        SCOPED_TRACE(c.attempt);
        EXPECT_EQ(announcer.delayOf(c.attempt).count(), c.delayMs);
        EXPECT_EQ(announcer.announceHello(announcer.receivers(), info, c.attempt), c.retry);
        EXPECT_EQ(warnings(*log), c.retry ? 0U : 1U);
    }
    // listening heard all three hellos, even though failing was added before it and threw on every
    // one.
    EXPECT_EQ(listening->seen, (std::vector<std::string>{"hello c", "hello c", "hello c"}));
    // Without a failure there is nothing to repeat.
    EXPECT_FALSE(announcer.announceHello({listening}, info, 0));

    announcer.announceDisconnected(announcer.receivers(), "c");
    EXPECT_EQ(listening->seen.back(), "gone c");
    EXPECT_EQ(failing->seen.back(), "gone c");
    // The throw from failing during the disconnect adds a second warning to the one from the
    // exhausted hello.
    EXPECT_EQ(warnings(*log), 2U);
}

} // namespace
