#include <chrono>
#include <cstddef>
#include <gtest/gtest.h>
#include <vector>
#include <Vorn/Net/TcpServer/WaitingRules.h>

namespace {

using namespace std::chrono_literals;
using Vorn::Net::TcpServer::kWaitingLookedAt;
using Vorn::Net::TcpServer::WaitingRules;

// Beyond the waiting limit each accept asks the rules which connections go. Probing a waiting
// client (what it sent, whether it hung up) is a socket call or two: a flood of thousands of
// clients that each sent their requests, with more arriving all the time, made every accept probe
// the whole list, and a normal client waited twenty seconds for its greeting behind them.
struct FloodCase {
    const char* name;
    std::size_t listed;
    bool newestFresh;  // the flood goes on: the newest was accepted within its round trip
    int sentBytes;     // what each probed client sent: 0 silent, else one whole request
    std::size_t close; // how many the rules close
    std::size_t mostProbes;
};

TEST(WaitingLimitProbe, AFloodBeyondTheLimitProbesOnlyWhatTheRulesLookAt)
{
    const WaitingRules::Point now = WaitingRules::Point{} + 1h;
    const std::vector<FloodCase> cases = {
        // Requests sent, none to close while the newest may still prove silent: the oldest few only.
        {"requests, flood going on", 3000, true, 60, 0, kWaitingLookedAt},
        // Silent ones: each closed is the first looked at, one probe for each.
        {"silent, flood over", 1100, false, 0, 100, 100},
        // Requests sent and the flood over: the oldest go, each look reaching one further.
        {"requests, flood over", 1100, false, 60, 100, kWaitingLookedAt + 100},
    };
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingRules rules(500ms, 1000);
        std::vector<WaitingRules::Waiting> looked(rules.lookedAtBeyondLimit(c.listed));
        for (WaitingRules::Waiting& w : looked) {
            w.since = now - 2s;
            w.accepted = w.since;
        }
        const WaitingRules::Point newest = c.newestFresh ? now - 10ms : now - 2s;
        looked.back().since = looked.size() == c.listed ? newest : looked.back().since;
        std::size_t probes = 0;
        const WaitingRules::LimitDecision decision =
            rules.beyondLimit(looked, c.listed, newest, now, [&](std::size_t, WaitingRules::Waiting& w) {
                ++probes;
                w.sentBytes = c.sentBytes;
                w.requests = c.sentBytes > 0 ? 1 : -1;
            });
        EXPECT_EQ(decision.close.size(), c.close);
        EXPECT_EQ(decision.deferred, c.newestFresh);
        EXPECT_LE(probes, c.mostProbes);
    }
}

// A client that piled up a backlog goes back behind a starved one that asked for little. Each
// worker's start with such a client probed every starved client waiting, thousands in a flood.
TEST(WaitingLimitProbe, ABacklogAtItsStartProbesOthersOnlyUntilOneAskedForLittle)
{
    const WaitingRules::Point now = WaitingRules::Point{} + 1h;
    WaitingRules rules(500ms, 1000);
    WaitingRules::Waiting candidate;
    candidate.since = now - 2s;
    candidate.accepted = candidate.since;
    candidate.sentBytes = 4000;
    candidate.requests = 200;
    std::vector<WaitingRules::Waiting> others(3000, candidate);
    std::size_t probes = 0;
    const auto turn = rules.atRunStart(candidate, others, now, [&](std::size_t, WaitingRules::Waiting& w) {
        ++probes;
        w.sentBytes = 60;
        w.requests = 1;
    });
    EXPECT_EQ(turn, WaitingRules::Turn::Defer);
    EXPECT_EQ(probes, 1U);
}

} // namespace
