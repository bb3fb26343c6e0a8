// The broker's rules on slow readers on their own, on a clock the test moves, at the shipped
// settings: when a backlog has outlasted the grace period, which client the server's bound closes
// first, and how often a waiting queue looks at its socket.
#include "support/ManualClock.h"

#include <gtest/gtest.h>
#include <VornPlatform/Messaging/Broker/BrokerConfig.h>
#include <VornPlatform/Messaging/Broker/WebSocket/detail/ReaderTimes.h>

#include <array>
#include <functional>
#include <vector>

namespace {

using namespace VornPlatform::Messaging::Broker;
using std::chrono::milliseconds;
using WebSocket::detail::goesBefore;
using WebSocket::detail::ReaderStanding;
using WebSocket::detail::ReaderTimes;

/// A stopped clock for one case, moved on from its start as the case goes.
struct Timeline {
    Vorn::Test::ManualClock clock;
    // Declared after clock, so it is initialised from the clock's time at construction.
    const ReaderTimes::TimePoint start = clock.steadyTime();

    /// The clock moved on to `atMs` after the start; never back.
    ReaderTimes::TimePoint at(int atMs)
    {
        // Moves the clock only forward: a time already passed returns the current time, so events
        // listed out of order all happen at the latest one.
        const auto target = start + milliseconds(atMs);
        if (target > clock.steadyTime()) {
            clock.advance(target - clock.steadyTime());
        }
        return clock.steadyTime();
    }
};

struct ReaderTimesTest : ::testing::Test {
    const BrokerConfig defaults{};
    // The shipped settings: a backlog means more than slowClientBytes unsent, and it may last
    // slowClientGrace; the cases assume that grace is 10000 ms.
    const size_t level = static_cast<size_t>(defaults.slowClientBytes);
    const milliseconds grace{defaults.slowClientGrace};
};

TEST_F(ReaderTimesTest, ABacklogIsTooSlowOnceItOutlastsTheGrace)
{
    // What waits and what was sent in all, as the queue notes them at each step.
    struct Step {
        int atMs;
        size_t unsent;
        uint64_t sentInAll;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int checkAtMs;
        bool tooSlow;
    };
    // One byte over the level is the smallest backlog; exactly the level is none.
    const size_t over = level + 1;
    // Traced: a backlog from 0 is too slow at 10000 but not at 9999; dropping to the level at 5000
    // and rising again at 5001 moves the end to 15001; the peer taking level + 1 bytes at 5000
    // restarts it to end at 15000, while taking exactly the level leaves the end at 10000.
    const std::vector<Case> cases = {
        {"a backlog one millisecond short of the grace", {{0, over, 0}}, 9999, false},
        {"a backlog at the grace", {{0, over, 0}}, 10000, true},
        {"at the level there is no backlog", {{0, level, 0}}, 10000, false},
        {"more frames on a backlog leave its start", {{0, over, 0}, {5000, 2 * over, 0}}, 10000, true},
        {"falling to the level ends it: the next one starts anew",
         {{0, over, 0}, {5000, level, 0}, {5001, over, 0}},
         15000,
         false},
        {"the next one's grace", {{0, over, 0}, {5000, level, 0}, {5001, over, 0}}, 15001, true},
        {"the peer taking more than the level starts it anew", {{0, over, 0}, {5000, over, level + 1}}, 14999, false},
        {"the anew started one's grace", {{0, over, 0}, {5000, over, level + 1}}, 15000, true},
        {"the peer taking no more than the level leaves its start", {{0, over, 0}, {5000, over, level}}, 10000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own clock and ReaderTimes, so no state carries over between cases.
        Timeline fresh;
        ReaderTimes times;
        times.setBacklogLevel(level);
        for (const Step& step : c.steps) {
            // Each step reports the unsent bytes and the total sent so far, at its own moment.
            times.noteBacklog(step.unsent, step.sentInAll, fresh.at(step.atMs));
        }
        const auto now = fresh.at(c.checkAtMs);
        EXPECT_EQ(times.tooSlow(now, grace), c.tooSlow);
        // The backlog's timer is due exactly when the client is too slow.
        const auto due = times.graceEnds(grace);
        EXPECT_EQ(due && *due <= now, c.tooSlow);
    }
}

TEST_F(ReaderTimesTest, TheServersBoundClosesTheClientStalledLongestFirst)
{
    // Two clients, 0 and 1, with bytes waiting for both.
    struct Event {
        int atMs;
        int client;
        std::function<void(ReaderTimes&, ReaderTimes::TimePoint)> what;
    };
    const auto waits = [](ReaderTimes& times, ReaderTimes::TimePoint now) { times.startWaiting(now); };
    const auto sends = [](ReaderTimes& times, ReaderTimes::TimePoint now) { times.sent(now); };
    // leftInAll is the total of bytes that have left the socket; peerShut says whether the peer's
    // window was shut at the look.
    const auto looks = [](uint64_t leftInAll, bool peerShut) {
        return [=](ReaderTimes& times, ReaderTimes::TimePoint now) { times.looked(leftInAll, peerShut, now); };
    };
    const auto looksInVain = [](ReaderTimes& times, ReaderTimes::TimePoint now) { times.lookedInVain(now); };
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::array<size_t, 2> untaken;
        int first;
    };
    // Traced: client 0 waits from 0 and client 1 from 1, so 0 is stalled longer and goes first
    // even with 1000 bytes against 2000; a send by 0 at 5 moves its last taking after 1's, so 1
    // goes first, as it does after a rise from 0 to 100 bytes left between shut-window looks at 2
    // and 5, even with a vain look at 3 in between.
    const std::vector<Case> cases = {
        {"the one stalled a millisecond longer, though it holds less", {{0, 0, waits}, {1, 1, waits}}, {1000, 2000}, 0},
        {"the same the other way round", {{0, 1, waits}, {1, 0, waits}}, {2000, 1000}, 1},
        {"equally stalled: the one holding more", {{0, 0, waits}, {0, 1, waits}}, {1000, 2000}, 1},
        {"a send that ends counts as taking", {{0, 0, waits}, {1, 1, waits}, {5, 0, sends}}, {1000, 2000}, 1},
        {"bytes that left after the peer shut its window count as taking",
         {{0, 0, waits}, {1, 1, waits}, {2, 0, looks(0, true)}, {5, 0, looks(100, true)}},
         {1000, 2000},
         1},
        {"bytes that left before the window shut tell nothing",
         {{0, 0, waits}, {1, 1, waits}, {2, 0, looks(0, false)}, {5, 0, looks(100, true)}},
         {1000, 2000},
         0},
        {"a look that sees nothing more leave tells nothing",
         {{0, 0, waits}, {1, 1, waits}, {2, 0, looks(100, true)}, {5, 0, looks(100, true)}},
         {1000, 2000},
         0},
        {"a look the socket does not answer keeps what was seen",
         {{0, 0, waits}, {1, 1, waits}, {2, 0, looks(0, true)}, {3, 0, looksInVain}, {5, 0, looks(100, true)}},
         {1000, 2000},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Timeline fresh;
        std::array<ReaderTimes, 2> times;
        for (const Event& event : c.events) {
            event.what(times[static_cast<size_t>(event.client)], fresh.at(event.atMs));
        }
        // A standing pairs the last time the client took anything with the bytes it leaves
        // untaken.
        const ReaderStanding standings[] = {{times[0].lastTaken(), c.untaken[0]}, {times[1].lastTaken(), c.untaken[1]}};
        const int other = 1 - c.first;
        // Both orders are checked so that goesBefore is strict: the chosen client goes first and
        // the other does not.
        EXPECT_TRUE(goesBefore(standings[c.first], standings[other]));
        EXPECT_FALSE(goesBefore(standings[other], standings[c.first]));
    }
    // A client with nothing waiting is never chosen before one that leaves bytes untaken.
    const auto now = Timeline().start;
    // A client with no time of taking and no bytes goes after one that leaves a single byte
    // untaken.
    EXPECT_TRUE(goesBefore({now, 1}, {std::nullopt, 0}));
    EXPECT_FALSE(goesBefore({std::nullopt, 0}, {now, 1}));
}

TEST_F(ReaderTimesTest, AWaitingQueueLooksAtItsSocketEveryTwentyMilliseconds)
{
    struct Case {
        int lookedAtMs;
        int checkAtMs;
        bool due;
    };
    // A look is due 20 ms after the last one: looked at 0, it is due at 20 but not 19; looked at
    // 10, due at 30 but not 29.
    for (const Case& c : {Case{0, 19, false}, Case{0, 20, true}, Case{10, 29, false}, Case{10, 30, true}}) {
        SCOPED_TRACE(testing::Message() << "looked at " << c.lookedAtMs << " ms, checked at " << c.checkAtMs);
        Timeline fresh;
        ReaderTimes times;
        // A look that the socket did not answer still sets the time the next look is counted from.
        times.lookedInVain(fresh.at(c.lookedAtMs));
        EXPECT_EQ(times.lookDue(fresh.at(c.checkAtMs)), c.due);
    }
}

} // namespace
