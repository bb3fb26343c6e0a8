#include "support/ManualClock.h"

#include <gtest/gtest.h>
#include <Vorn/Net/TcpServer/WaitingRules.h>

#include <chrono>
#include <vector>

using namespace std::chrono_literals;
using Vorn::Net::TcpServer::WaitingRules;
using Turn = WaitingRules::Turn;
using Waiting = WaitingRules::Waiting;
using Holder = WaitingRules::Holder;
using Point = WaitingRules::Point;

namespace {

// The host's settings: half a second of grace, 1,000 waiting connections.
constexpr std::chrono::milliseconds kHostGrace{500};
constexpr std::size_t kHostWaitingLimit = 1000;

// Every time in the tables is milliseconds before `now`, a point well into the manual clock.
class WaitingRulesTest : public ::testing::Test {
protected:
    WaitingRulesTest() { m_clock.advance(1h); }

    Point now() const { return m_clock.steadyTime(); }
    Point ago(int ms) const { return now() - std::chrono::milliseconds(ms); }

    // Accepted and listed `waitedMs` ago, having sent `bytes` holding `requests` whole requests.
    Waiting waiting(int waitedMs, int bytes = 0, int requests = -1) const
    {
        Waiting w;
        w.since = ago(waitedMs);
        w.accepted = w.since;
        w.sentBytes = bytes;
        w.requests = requests;
        return w;
    }

    Vorn::Test::ManualClock m_clock;
    WaitingRules m_rules{kHostGrace, kHostWaitingLimit};
};

const char* name(Turn turn)
{
    return turn == Turn::Serve ? "Serve" : turn == Turn::Close ? "Close" : "Defer";
}

} // namespace

// A worker about to take a client that said nothing within its first round trip, or sent a fragment
// of its first request and nothing more for the grace, closes it while others have waited the grace.
TEST_F(WaitingRulesTest, SilentOrStalledClientGivesItsTurnUpOnlyWhileOthersStarve)
{
    struct Case {
        const char* what;
        int acceptedMs;               // the candidate's accept
        int bytes;                    // what it sent
        std::optional<int> partialMs; // its fragment's last step of progress
        bool canShowOpening;
        int otherWaitedMs; // how long the other one has waited
        Turn expected;
    };
    const Case cases[] = {
        {"silent past its round trip, other starved", 100, 0, {}, true, 500, Turn::Close},
        {"silent within its round trip", 99, 0, {}, true, 500, Turn::Serve},
        {"silent, other short of its grace", 100, 0, {}, true, 499, Turn::Serve},
        {"silent, cannot show what it sent", 100, 0, {}, false, 500, Turn::Serve},
        {"sent a request", 5000, 20, {}, true, 500, Turn::Serve},
        {"fragment stalled for the grace", 5000, 100, 500, true, 500, Turn::Close},
        {"fragment a millisecond short of it", 5000, 100, 499, true, 500, Turn::Serve},
        {"fragment stalled, other short of its grace", 5000, 100, 500, true, 499, Turn::Serve},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiting candidate = waiting(c.acceptedMs, c.bytes, c.partialMs ? 0 : 1);
        candidate.canShowOpening = c.canShowOpening;
        if (c.partialMs) {
            candidate.partialSince = ago(*c.partialMs);
        }
        std::vector<Waiting> others{waiting(c.otherWaitedMs, 20, 1)};
        EXPECT_STREQ(name(m_rules.atRunStart(candidate, others, now())), name(c.expected));
    }
}

// A client that piled up more than two requests or 16 KiB goes back behind one that asked for less
// and waited its grace; not behind one that gives its turn up, nor behind another backlog.
TEST_F(WaitingRulesTest, BacklogDefersToALightClientThatStarves)
{
    struct Case {
        const char* what;
        int bytes;
        int requests;
        Waiting other;
        Turn expected;
        bool otherMarked; // the other is found to be a backlog
    };
    Waiting stalled = waiting(500, 100, 0);
    stalled.partialSince = ago(500);
    Waiting marked = waiting(500, 20, 1);
    marked.backlog = true;
    const Case cases[] = {
        {"three requests", 60, 3, waiting(500, 20, 1), Turn::Defer, false},
        {"two requests", 40, 2, waiting(500, 20, 1), Turn::Serve, false},
        {"one byte past 16 KiB", 16 * 1024 + 1, -1, waiting(500, 20, 1), Turn::Defer, false},
        {"16 KiB", 16 * 1024, -1, waiting(500, 20, 1), Turn::Serve, false},
        {"light one short of its grace", 60, 3, waiting(499, 20, 1), Turn::Serve, false},
        {"the starved one is silent", 60, 3, waiting(500), Turn::Serve, false},
        {"the starved one stalled its fragment", 60, 3, stalled, Turn::Serve, false},
        {"the starved one is a backlog too", 60, 3, waiting(500, 60, 3), Turn::Serve, true},
        {"the starved one was marked a backlog before", 60, 3, marked, Turn::Serve, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Waiting candidate = waiting(5000, c.bytes, c.requests);
        std::vector<Waiting> others{c.other};
        EXPECT_STREQ(name(m_rules.atRunStart(candidate, others, now())), name(c.expected));
        EXPECT_EQ(others[0].backlog, c.otherMarked);
    }
}

// Beyond the limit: a silent client (or a fragment stalled for the grace) goes first, then one that
// hung up, then a fragment past its round trip, then the oldest; while the newest are within their
// round trip the list may stay past the limit.
TEST_F(WaitingRulesTest, WaitingLimitClosesTheLeastUsefulFirst)
{
    struct Case {
        const char* what;
        std::size_t total;
        Waiting special;                        // listed right after the oldest
        int newestMs;                           // the newest was listed this long ago
        std::vector<std::size_t> expectedClose; // 0: the oldest, 1: the special one
        bool deferred;
    };
    Waiting hungUp = waiting(3000, 20, 1);
    hungUp.hungUp = true;
    Waiting stalled = waiting(3000, 100, 0);
    stalled.partialSince = ago(500);
    Waiting partial = waiting(3000, 100, 0);
    partial.partialSince = ago(100);
    Waiting young = waiting(100, 100, 0);
    young.partialSince = ago(99);
    const Case cases[] = {
        {"at the limit", 1000, waiting(3000), 500, {}, false},
        {"one past it: the silent one", 1001, waiting(3000), 500, {1}, false},
        {"silent for 100 ms", 1001, waiting(100), 500, {1}, false},
        {"silent for 99 ms: the newest are within their round trip", 1001, waiting(99), 99, {}, true},
        {"silent for 99 ms: the oldest", 1001, waiting(99), 100, {0}, false},
        {"hung up", 1001, hungUp, 500, {1}, false},
        {"fragment stalled for the grace", 1001, stalled, 500, {1}, false},
        {"fragment past its round trip", 1001, partial, 500, {1}, false},
        {"fragment within its round trip", 1001, young, 99, {}, true},
        {"two past it", 1002, waiting(3000), 500, {1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The oldest and the rest sent a request and still wait.
        std::vector<Waiting> listed{waiting(5000, 20, 1), c.special};
        while (listed.size() < m_rules.lookedAtBeyondLimit(c.total)) {
            listed.push_back(waiting(1000, 20, 1));
        }
        const auto decision = m_rules.beyondLimit(listed, c.total, ago(c.newestMs), now());
        EXPECT_EQ(decision.close, c.expectedClose);
        EXPECT_EQ(decision.deferred, c.deferred);
    }
}

// Only the oldest 64 are looked at for a silent one: a flood of accepts stays cheap.
TEST_F(WaitingRulesTest, WaitingLimitLooksAtTheOldestOnly)
{
    for (const std::size_t position : {std::size_t{63}, std::size_t{64}}) {
        SCOPED_TRACE(position);
        std::vector<Waiting> listed(m_rules.lookedAtBeyondLimit(1001), waiting(1000, 20, 1));
        ASSERT_EQ(listed.size(), 65u);
        listed[position] = waiting(1000);
        const auto decision = m_rules.beyondLimit(listed, 1001, ago(500), now());
        EXPECT_EQ(decision.close, std::vector<std::size_t>{position == 63 ? position : 0});
    }
}

// While clients have waited the grace, the holders without progress for the grace are closed,
// longest first, one for each such client not yet promised a worker.
TEST_F(WaitingRulesTest, IdleHoldersMakeRoomForStarvedClients)
{
    struct Case {
        const char* what;
        int waitedMs;
        Holder holder;
        std::size_t wanted;
        bool taken;
    };
    const auto holder = [&](int acceptedMs, int progressMs, bool fresh) {
        return Holder{ago(acceptedMs), ago(progressMs), fresh};
    };
    const Case cases[] = {
        {"idle for the grace", 500, holder(9000, 500, false), 1, true},
        {"a millisecond short of it", 500, holder(9000, 499, false), 1, false},
        {"client waited a millisecond short of its grace", 499, holder(9000, 5000, false), 0, false},
        {"greeted, never asked, a round trip since the greeting", 500, holder(500, 100, true), 1, true},
        {"greeted, within its round trip", 500, holder(500, 99, true), 1, false},
        {"greeted, accepted short of a grace ago", 500, holder(499, 499, true), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WaitingRules rules(kHostGrace, kHostWaitingLimit);
        const auto decision = rules.idleToClose({waiting(c.waitedMs, 20, 1)}, {c.holder}, now());
        EXPECT_EQ(decision.wanted, c.wanted);
        EXPECT_EQ(decision.candidates, c.taken ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
    }
}

TEST_F(WaitingRulesTest, IdleHoldersLongestWithoutProgressFirstAndOneRoomPerStarvedClient)
{
    const std::vector<Holder> holders{{ago(9000), ago(600), false},
                                      {ago(9000), ago(900), false},
                                      {ago(700), ago(200), true},
                                      {ago(9000), ago(10), false}};
    auto decision = m_rules.idleToClose({waiting(500, 20, 1), waiting(500, 20, 1)}, holders, now());
    EXPECT_EQ(decision.wanted, 2u);
    EXPECT_EQ(decision.candidates, (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_EQ(decision.nextCheck, 20ms);

    // Two closed: no room is wanted until a worker takes a waiting one, or a grace passes without.
    m_rules.closedForRoom(2, now());
    EXPECT_EQ(m_rules.idleToClose({waiting(500, 20, 1), waiting(500, 20, 1)}, holders, now()).wanted, 0u);
    m_rules.workerTookWaiting();
    m_clock.advance(499ms);
    EXPECT_EQ(m_rules.idleToClose({waiting(999, 20, 1), waiting(999, 20, 1)}, holders, now()).wanted, 1u);
    m_clock.advance(1ms);
    EXPECT_EQ(m_rules.idleToClose({waiting(1000, 20, 1), waiting(1000, 20, 1)}, holders, now()).wanted, 2u);

    // None due: looked at again when the oldest is, a millisecond at least; none waiting: never.
    EXPECT_EQ(m_rules.idleToClose({waiting(120, 20, 1)}, holders, now()).nextCheck, 380ms);
    EXPECT_EQ(m_rules.idleToClose({}, holders, now()).nextCheck, 0ms);
    EXPECT_EQ(WaitingRules(0ms, kHostWaitingLimit).idleToClose({waiting(5000)}, holders, now()).wanted, 0u);
}

// The server hands the rules only the head of its oldest-first list: at a run's start the others
// that waited their grace (and, for a candidate with a backlog, those of them not marked a backlog);
// for idle holders the head up to the first that has not waited it. Each decides as the whole list,
// with runs starting and connections between two tasks (not admitted) among the starved.
TEST_F(WaitingRulesTest, TheHeadOfTheListThatWaitedItsGraceDecidesAsTheWholeList)
{
    Waiting starting = waiting(900, 20, 1);
    starting.admitted = false;
    Waiting marked = waiting(800, 60, 3);
    marked.backlog = true;
    struct Case {
        const char* what;
        std::vector<Waiting> list; // oldest first, the candidate's own entry left out
        Turn expected;
    };
    const Case cases[] = {
        {"none starved", {waiting(400, 20, 1), waiting(10)}, Turn::Serve},
        {"only one not admitted waited", {starting, waiting(400, 20, 1)}, Turn::Serve},
        {"a light one behind those not admitted", {starting, marked, waiting(700, 20, 1), waiting(10)}, Turn::Defer},
        {"only backlogs starve", {starting, marked, waiting(600, 60, 3), waiting(300, 20, 1)}, Turn::Serve},
    };
    const Waiting candidate = waiting(5000, 60, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Waiting> whole = c.list;
        const Turn onWhole = m_rules.atRunStart(candidate, whole, now());
        // What the server hands: whether any other starves, then the starved not marked a backlog.
        std::vector<Waiting> starved;
        bool anyStarved = false;
        for (const Waiting& w : c.list) {
            if (!m_rules.waitedGrace(w.since, now())) {
                break;
            }
            anyStarved = anyStarved || m_rules.starved(w, now());
            if (m_rules.starved(w, now()) && !w.backlog) {
                starved.push_back(w);
            }
        }
        Turn onHead = Turn::Serve;
        if (anyStarved) {
            const std::optional<Turn> own = m_rules.ownTurnAtRunStart(candidate, now());
            onHead = own ? *own : m_rules.behindStarved(starved, now(), [](std::size_t, Waiting&) {});
        }
        EXPECT_STREQ(name(onWhole), name(c.expected));
        EXPECT_STREQ(name(onHead), name(c.expected));

        // Idle holders: the head up to the first that has not waited its grace.
        const std::vector<Holder> holders{{ago(9000), ago(2000), false}, {ago(9000), ago(600), false}};
        std::vector<Waiting> head;
        for (const Waiting& w : c.list) {
            head.push_back(w);
            if (!m_rules.waitedGrace(w.since, now())) {
                break;
            }
        }
        WaitingRules forWhole(kHostGrace, kHostWaitingLimit);
        WaitingRules forHead(kHostGrace, kHostWaitingLimit);
        const auto wholeDecision = forWhole.idleToClose(c.list, holders, now());
        const auto headDecision = forHead.idleToClose(head, holders, now());
        EXPECT_EQ(headDecision.wanted, wholeDecision.wanted);
        EXPECT_EQ(headDecision.candidates, wholeDecision.candidates);
        EXPECT_EQ(headDecision.nextCheck, wholeDecision.nextCheck);
    }
}

// The first request counts as a fragment up to 16 KiB with nothing whole in it; it makes progress
// by steps of 512 bytes, so a trickle never holds its place.
TEST_F(WaitingRulesTest, FragmentProgressesBySteps)
{
    WaitingRules::OpeningSample sample{0, ago(1000)};
    EXPECT_EQ(WaitingRules::openingProgress(sample, 511, 0, ago(900)), ago(1000));
    EXPECT_EQ(WaitingRules::openingProgress(sample, 512, 0, ago(800)), ago(800));
    EXPECT_EQ(WaitingRules::openingProgress(sample, 1023, 0, ago(700)), ago(800));
    EXPECT_EQ(WaitingRules::openingProgress(sample, 1024, 0, ago(600)), ago(600));
    EXPECT_EQ(WaitingRules::openingProgress(sample, 16 * 1024, 0, now()), now());
    EXPECT_FALSE(WaitingRules::openingProgress(sample, 16 * 1024 + 1, 0, now()));
    EXPECT_FALSE(WaitingRules::openingProgress(sample, 100, 1, now()));
    EXPECT_FALSE(WaitingRules::openingProgress(sample, 100, -1, now()));
    EXPECT_FALSE(WaitingRules::openingProgress(sample, 0, 0, now()));
}

// A reply's send waits a second for its client before it counts as waiting on it; a reader's credit
// is what 8 KB/s needs for what it took, 10 s at most; at the stop, answers wait 2 s in all.
TEST_F(WaitingRulesTest, SendPatienceReaderCreditAndAnswerAtStop)
{
    EXPECT_EQ(WaitingRules::sendPatience(0ms), 1000ms);
    EXPECT_EQ(WaitingRules::sendPatience(999ms), 999ms);
    EXPECT_EQ(WaitingRules::sendPatience(5min), 1000ms);

    struct Credit {
        int previousMs; // before now; negative: after it
        int bytes;
        int untilMs; // after now
    };
    for (const Credit& c : {Credit{1000, 8192, 1000}, Credit{-500, 8192, 1500}, Credit{0, 81920, 10000},
                            Credit{0, 81921, 10000}, Credit{-9000, 16384, 10000}, Credit{0, 4096, 500}}) {
        SCOPED_TRACE(testing::Message() << c.previousMs << " ms, " << c.bytes << " bytes");
        EXPECT_EQ(WaitingRules::readerCreditUntil(ago(c.previousMs), now(), c.bytes),
                  now() + std::chrono::milliseconds(c.untilMs));
    }

    EXPECT_TRUE(WaitingRules::answerAtStopAllowed(ago(2000), now()));
    EXPECT_FALSE(WaitingRules::answerAtStopAllowed(ago(2000) - 1ns, now()));
}
