// The replies the API holds for its clients, shared out by caller: one client holds at most its part,
// outside clients together theirs, the host's workers the whole; a reply that does not fit is refused
// naming what it did not fit, after room was taken from replies whose clients take nothing of them
// past the stall, only where that makes enough room, never from one whose transfer moves or that
// pauses as a reader working on its reply does; holders and cuts on many threads keep the count exact.
#include "support/ManualClock.h"

#include <gtest/gtest.h>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/ReplyMeter.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Api/ReplyBudget.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ReplyBudgetCases {

using Vorn::Platform::Caller;
using VornPlatform::Api::ReplyBudget;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

/// A connection as the budget sees it: when it began to wait for its client without progress
/// (empty while its transfer moves), and how often it was cut.
struct FakeConnection {
    std::optional<std::chrono::steady_clock::time_point> waitingSince;
    int cuts = 0;
};

class ReplyBudgetTest : public ::testing::Test {
protected:
    std::unique_ptr<ReplyBudget::Holder> holder(FakeConnection& connection)
    {
        return std::make_unique<ReplyBudget::Holder>(
            budget, [&connection] { return connection.waitingSince; }, [&connection] { ++connection.cuts; });
    }

    /// A request asked as `asker` by a client at `address` on a connection whose life `life` is.
    std::unique_ptr<ReplyBudget::Holder> onConnection(FakeConnection& connection, uint64_t asker, uint64_t address,
                                                      const std::shared_ptr<int>& life, bool newConnection = true)
    {
        auto asking = holder(connection);
        asking->askAs(asker);
        asking->comesFrom(address, newConnection);
        asking->askOn(life);
        return asking;
    }

    /// Two clients' readers of 32 MiB each, through `connection`: the outside clients' part is full.
    std::pair<std::unique_ptr<ReplyBudget::Holder>, std::unique_ptr<ReplyBudget::Holder>>
    fillThePart(FakeConnection& connection)
    {
        auto reader = holder(connection);
        EXPECT_TRUE(reader->hold(32 * kMiB, Caller::newApiClient()));
        auto second = holder(connection);
        EXPECT_TRUE(second->hold(32 * kMiB, Caller::newApiClient()));
        return {std::move(reader), std::move(second)};
    }

    std::shared_ptr<Vorn::Test::ManualClock> clock = std::make_shared<Vorn::Test::ManualClock>();
    // Outside clients 64 MiB, one of them 32 MiB, everybody 128 MiB.
    std::shared_ptr<ReplyBudget> budget = std::make_shared<ReplyBudget>(64 * kMiB, clock);
};

TEST_F(ReplyBudgetTest, EachCallerHoldsItsPartAndARefusalNamesWhatDidNotFit)
{
    const Caller one = Caller::newApiClient();
    const Caller two = Caller::newApiClient();
    const Caller three = Caller::newApiClient();
    FakeConnection a, b, c, d, worker;
    auto first = holder(a);
    auto second = holder(b);
    auto third = holder(c);
    auto sameClient = holder(d);
    auto host = holder(worker);
    struct Step {
        ReplyBudget::Holder* holder;
        std::size_t bytes;
        Caller caller;
        std::string refusal; // empty: it fits
        // Passed before it: a refused ask's place lapses unless asked again.
        std::chrono::milliseconds after{0};
    };
    const std::chrono::milliseconds lapsed = ReplyBudget::placeKept + 1ms;
    const std::string inTurn = " | again=ask again in a moment (within 5 s to keep the place): room is given in the "
                               "order it was asked for";
    const std::string dropped = "Replies in flight exceed the memory budget of the server: the call ran, its reply "
                                "was dropped | bytes=";
    const Step steps[] = {
        {first.get(), 33 * kMiB, one, dropped + "34603008 | part=this API client | held=0 | maximum=33554432"},
        {first.get(), 32 * kMiB, one, ""},
        // One client's connections share its part.
        {sameClient.get(), 1, one, dropped + "1 | part=this API client | held=33554432 | maximum=33554432"},
        {second.get(), 30 * kMiB, two, ""},
        // Room others hold: a place in turn for it.
        {third.get(), 3 * kMiB, three,
         dropped + "3145728 | part=API clients | held=65011712 | maximum=67108864 | kept=0 | place=1 of 1" + inTurn},
        {third.get(), 2 * kMiB, three, "", lapsed},
        // The host's workers fit whatever clients hold, within the whole.
        {host.get(), 65 * kMiB, Caller::hostWorker(),
         dropped + "68157440 | part=all callers | held=67108864 | maximum=134217728 | kept=0 | place=1 of 1" + inTurn},
        {host.get(), 64 * kMiB, Caller::hostWorker(), "", lapsed},
        // A reply held again replaces the one before.
        {second.get(), 29 * kMiB, two, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.bytes));
        clock->advance(step.after);
        EXPECT_EQ(step.holder->hold(step.bytes, step.caller), step.refusal.empty());
        if (!step.refusal.empty()) {
            EXPECT_EQ(step.holder->refusal(), step.refusal);
        }
    }
    EXPECT_EQ(budget->usedByClient(one), 32 * kMiB);
    EXPECT_EQ(budget->usedByClients(), 63 * kMiB);
    EXPECT_EQ(budget->used(), 127 * kMiB);
    first.reset();
    host->release();
    EXPECT_EQ(budget->usedByClient(one), 0u);
    EXPECT_EQ(budget->used(), 31 * kMiB);
    EXPECT_EQ(a.cuts + b.cuts + c.cuts + d.cuts + worker.cuts, 0);
}

TEST_F(ReplyBudgetTest, RoomIsTakenFromRepliesNobodyTakesNeverFromMovingOnes)
{
    FakeConnection older, stalled, moving, fresh, asking;
    auto olderHolder = holder(older);
    auto stalledHolder = holder(stalled);
    auto movingHolder = holder(moving);
    auto freshHolder = holder(fresh);
    ASSERT_TRUE(olderHolder->hold(16 * kMiB, Caller::newApiClient()));
    ASSERT_TRUE(stalledHolder->hold(16 * kMiB, Caller::newApiClient()));
    ASSERT_TRUE(movingHolder->hold(16 * kMiB, Caller::newApiClient()));
    ASSERT_TRUE(freshHolder->hold(16 * kMiB, Caller::newApiClient()));
    older.waitingSince = clock->steadyTime();
    clock->advance(1s);
    stalled.waitingSince = clock->steadyTime();
    clock->advance(ReplyBudget::stallLimit);
    fresh.waitingSince = clock->steadyTime(); // waits, but not for long yet
    // moving: its client takes what is sent, so it is never seen waiting without progress.
    auto askingHolder = holder(asking);
    const Caller client = Caller::newApiClient();
    // Room for one reply: the one without progress longest gives it.
    ASSERT_TRUE(askingHolder->hold(16 * kMiB, client));
    EXPECT_EQ(older.cuts, 1);
    EXPECT_TRUE(olderHolder->wasCut());
    EXPECT_EQ(stalled.cuts, 0);
    // Room for another: the next one stalled past the limit.
    clock->advance(1ms);
    FakeConnection another;
    auto anotherHolder = holder(another);
    ASSERT_TRUE(anotherHolder->hold(16 * kMiB, Caller::newApiClient()));
    EXPECT_EQ(stalled.cuts, 1);
    // Nobody else has waited long enough: a third is refused, and nothing more was cut.
    FakeConnection third;
    auto thirdHolder = holder(third);
    EXPECT_FALSE(thirdHolder->hold(16 * kMiB, Caller::newApiClient()));
    EXPECT_EQ(moving.cuts + fresh.cuts, 0);
    // A holder that was cut holds nothing and takes nothing more: its connection ends.
    EXPECT_EQ(olderHolder->held(), 0u);
    EXPECT_FALSE(olderHolder->hold(1, Caller::newApiClient()));
    EXPECT_EQ(budget->usedByClients(), 64 * kMiB);
}

TEST_F(ReplyBudgetTest, RoomIsTakenOnlyWhereItSufficesAndOnlyFromRepliesPastTheStall)
{
    // Four clients fill the clients' part (64 MiB): two stalled past the limit, one pausing within
    // its reply as a reader does while it works on what it took, one whose transfer moves.
    FakeConnection longest, next, pausing, moving;
    std::vector<FakeConnection*> cutOrder;
    const auto holderNoting = [&](FakeConnection& connection) {
        return std::make_unique<ReplyBudget::Holder>(
            budget, [&connection] { return connection.waitingSince; },
            [&connection, &cutOrder] {
                ++connection.cuts;
                cutOrder.push_back(&connection);
            });
    };
    auto longestHolder = holderNoting(longest);
    auto nextHolder = holderNoting(next);
    auto pausingHolder = holderNoting(pausing);
    auto movingHolder = holderNoting(moving);
    for (auto* holder : {longestHolder.get(), nextHolder.get(), pausingHolder.get(), movingHolder.get()}) {
        ASSERT_TRUE(holder->hold(16 * kMiB, Caller::newApiClient()));
    }
    const auto now = clock->steadyTime();
    next.waitingSince = now - ReplyBudget::stallLimit - 1s;
    longest.waitingSince = now - ReplyBudget::stallLimit - 2s;
    pausing.waitingSince = now - 3s;
    FakeConnection askingConnection;
    auto asking = holder(askingConnection);
    const Caller client = Caller::newApiClient();
    // The two stalled ones together free 32 MiB: a reply of 33 MiB would not fit after cutting them,
    // so nobody is cut; nor for one larger than a part holds at all.
    EXPECT_FALSE(asking->hold(33 * kMiB, client));
    EXPECT_NE(asking->refusal().find("part=API clients"), std::string::npos) << asking->refusal();
    EXPECT_FALSE(asking->hold(65 * kMiB, client));
    EXPECT_TRUE(cutOrder.empty());
    EXPECT_EQ(budget->usedByClients(), 64 * kMiB);
    // 20 MiB: both are cut, the one without progress longest first; the pausing reader and the
    // moving one keep their replies.
    EXPECT_TRUE(asking->hold(20 * kMiB, client));
    EXPECT_EQ(cutOrder, (std::vector<FakeConnection*>{&longest, &next}));
    EXPECT_EQ(budget->usedByClients(), (16 + 16 + 20) * kMiB);
    // 16 MiB more for another: the reader has paused for less than the limit; refused, nobody cut.
    // (The place the asker took for its 33 MiB lapses meanwhile: it asked no more.)
    FakeConnection anotherConnection;
    auto another = holder(anotherConnection);
    const Caller other = Caller::newApiClient();
    EXPECT_FALSE(another->hold(16 * kMiB, other));
    clock->advance(ReplyBudget::stallLimit - 3s);
    EXPECT_FALSE(another->hold(16 * kMiB, other));
    EXPECT_EQ(pausing.cuts + moving.cuts, 0);
    // Once it has gone past the stall, it makes room.
    clock->advance(1ms);
    EXPECT_TRUE(another->hold(16 * kMiB, other));
    EXPECT_EQ(pausing.cuts, 1);
    EXPECT_EQ(moving.cuts, 0);
}

TEST_F(ReplyBudgetTest, RoomIsGivenInTheOrderItWasAskedForAndAPlaceNotClaimedLapses)
{
    // Four readers hold the clients' part.
    FakeConnection connections[7];
    std::vector<std::unique_ptr<ReplyBudget::Holder>> readers;
    for (int n = 0; n < 4; ++n) {
        readers.push_back(holder(connections[n]));
        ASSERT_TRUE(readers.back()->hold(16 * kMiB, Caller::newApiClient()));
    }
    const Caller largeClient = Caller::newApiClient();
    const Caller nextClient = Caller::newApiClient();
    const Caller smallClient = Caller::newApiClient();
    auto large = holder(connections[4]);
    auto next = holder(connections[5]);
    auto small = holder(connections[6]);
    const auto refusedWith = [](ReplyBudget::Holder& asking, std::size_t bytes, const Caller& caller,
                                const std::string& expected) {
        EXPECT_FALSE(asking.hold(bytes, caller));
        EXPECT_NE(asking.refusal().find(expected), std::string::npos) << asking.refusal();
    };
    refusedWith(*large, 24 * kMiB, largeClient,
                "| part=API clients | held=67108864 | maximum=67108864 | kept=0 | "
                "place=1 of 1 | again=ask again in a moment");
    refusedWith(*next, 20 * kMiB, nextClient, "| kept=25165824 | place=2 of 2 |");
    // A reply goes out: its room is kept for the earliest, and a smaller ask that would fit alone waits.
    readers[0]->release();
    refusedWith(*small, 12 * kMiB, smallClient, "| kept=25165824 | place=3 of 3 |");
    // Asked again, its place stays its own.
    refusedWith(*small, 12 * kMiB, smallClient, "| kept=25165824 | place=3 of 3 |");
    // A small reply is held whatever is kept.
    EXPECT_TRUE(small->holdSmall(ReplyBudget::alwaysHeld, smallClient));
    EXPECT_EQ(budget->waiting(), 3u);

    clock->advance(4s);
    readers[1]->release();
    // The earliest is served (it writes its reply as it reads): the next one's room is kept (28 MiB free,
    // 20 of them kept).
    EXPECT_TRUE(large->hold(4 * kMiB, largeClient));
    EXPECT_EQ(budget->waiting(), 2u);
    refusedWith(*small, 12 * kMiB, smallClient, "| kept=20971520 | place=2 of 2 |");
    EXPECT_TRUE(large->hold(24 * kMiB, largeClient));
    // The next place's room is kept now.
    readers[2]->release();
    refusedWith(*small, 12 * kMiB, smallClient, "| kept=20971520 | place=2 of 2 |");

    // The next asker went away: its place lapses once it has not asked for placeKept, and the one after
    // it (asked a moment ago) gets its turn.
    clock->advance(ReplyBudget::placeKept - 4s + 1ms);
    EXPECT_TRUE(small->hold(12 * kMiB, smallClient));
    EXPECT_EQ(budget->waiting(), 0u);
    EXPECT_EQ(budget->usedByClients(), (16 + 24 + 12) * kMiB);
    for (const FakeConnection& connection : connections) {
        EXPECT_EQ(connection.cuts, 0);
    }
}

TEST_F(ReplyBudgetTest, PlacesAreBoundedAndAskingForOnesOwnPartTakesNone)
{
    FakeConnection full, own, many;
    const Caller client = Caller::newApiClient();
    auto reader = holder(full);
    ASSERT_TRUE(reader->hold(32 * kMiB, client));
    // Past its own part: its own replies must go out first, nobody else's; past what a part holds at
    // all: it never fits. No place for either.
    auto ownHolder = holder(own);
    EXPECT_FALSE(ownHolder->hold(kMiB, client));
    EXPECT_NE(ownHolder->refusal().find("part=this API client"), std::string::npos) << ownHolder->refusal();
    EXPECT_EQ(ownHolder->refusal().find("place="), std::string::npos) << ownHolder->refusal();
    auto second = holder(full);
    ASSERT_TRUE(second->hold(32 * kMiB, Caller::newApiClient()));
    EXPECT_FALSE(ownHolder->hold(65 * kMiB, Caller::newApiClient()));
    EXPECT_EQ(ownHolder->refusal().find("place="), std::string::npos) << ownHolder->refusal();
    EXPECT_EQ(budget->waiting(), 0u);
    // Room others hold: a place each, as many as mostPlaces; the next asker is told to ask again.
    auto asking = holder(many);
    for (std::size_t n = 0; n < ReplyBudget::mostPlaces; ++n) {
        ASSERT_FALSE(asking->hold(kMiB, Caller::newApiClient()));
    }
    EXPECT_EQ(budget->waiting(), ReplyBudget::mostPlaces);
    EXPECT_FALSE(asking->hold(kMiB, Caller::newApiClient()));
    EXPECT_NE(asking->refusal().find("| again=ask again in a moment: 256 earlier askers wait for room"),
              std::string::npos)
        << asking->refusal();
    EXPECT_EQ(budget->waiting(), ReplyBudget::mostPlaces);
}

TEST_F(ReplyBudgetTest, ADebugRequestAsksAsItsConnection)
{
    // Each request of the debug API is a client of its own: the place it took is its connection's, which
    // asks again with a new request (a new holder, a new client) and gets the room kept for it.
    FakeConnection full, waiting, other;
    auto [reader, second] = fillThePart(full);
    auto firstRequest = holder(waiting);
    firstRequest->askAs(7);
    EXPECT_FALSE(firstRequest->hold(20 * kMiB, Caller::newApiClient()));
    firstRequest.reset();
    reader->release();
    // Another connection's request would fit alone, but not beside what is kept.
    auto otherRequest = holder(other);
    otherRequest->askAs(8);
    EXPECT_FALSE(otherRequest->hold(16 * kMiB, Caller::newApiClient()));
    EXPECT_NE(otherRequest->refusal().find("| kept=20971520 | place=2 of 2 |"), std::string::npos)
        << otherRequest->refusal();
    auto nextRequest = holder(waiting);
    nextRequest->askAs(7);
    EXPECT_TRUE(nextRequest->hold(20 * kMiB, Caller::newApiClient()));
    EXPECT_EQ(budget->waiting(), 1u);
}

TEST_F(ReplyBudgetTest, APlaceGoesWithItsConnectionAtOnce)
{
    // Two readers hold the clients' part; an RPC connection (its holder lives as it does) takes the first
    // place, a task's caller (no connection) the second.
    FakeConnection full, rpc, task;
    auto [reader, second] = fillThePart(full);
    auto connection = holder(rpc);
    connection->livesAsItsConnection();
    EXPECT_FALSE(connection->hold(20 * kMiB, Caller::newApiClient()));
    auto asking = holder(task);
    const Caller taskCaller = Caller::newApiClient();
    EXPECT_FALSE(asking->hold(16 * kMiB, taskCaller));
    reader->release();
    EXPECT_FALSE(asking->hold(16 * kMiB, taskCaller));
    EXPECT_NE(asking->refusal().find("| kept=20971520 | place=2 of 2 |"), std::string::npos) << asking->refusal();
    // The connection ends: its room is kept no more, with no time passing (it kept it placeKept before).
    connection.reset();
    EXPECT_TRUE(asking->hold(16 * kMiB, taskCaller));
    EXPECT_EQ(budget->waiting(), 0u);

    // A caller asking through holders that are not a connection's (a task's runs, each a holder of its
    // own) keeps its place between them, until it lapses.
    auto firstRun = holder(task);
    const Caller runner = Caller::newApiClient();
    EXPECT_FALSE(firstRun->hold(20 * kMiB, runner));
    firstRun.reset();
    EXPECT_EQ(budget->waiting(), 1u);
    clock->advance(ReplyBudget::placeKept + 1ms);
    EXPECT_EQ(budget->waiting(), 0u);
}

TEST_F(ReplyBudgetTest, ADebugClientAskingOnANewConnectionTakesBackItsPlaceAndHoldsOneWhenItLeaves)
{
    FakeConnection full, waiting, other;
    auto [reader, second] = fillThePart(full);
    // A request of a debug API client (address 1) on a connection (port 10) whose life `life` is.
    const auto request = [&](uint64_t port, uint64_t address, const std::shared_ptr<int>& life,
                             bool newConnection = true) {
        return onConnection(waiting, port, address, life, newConnection);
    };
    auto firstLife = std::make_shared<int>(0);
    EXPECT_FALSE(request(10, 1, firstLife)->hold(20 * kMiB, Caller::newApiClient()));
    // Another client on a connection it keeps takes the second place.
    auto otherLife = std::make_shared<int>(0);
    auto otherRequest = request(20, 2, otherLife);
    EXPECT_FALSE(otherRequest->hold(16 * kMiB, Caller::newApiClient()));
    // The first client's connection ends, and it asks again on a new one (curl's way): its place is its
    // own still, first, its room kept meanwhile.
    firstLife.reset();
    reader->release();
    EXPECT_FALSE(otherRequest->hold(16 * kMiB, Caller::newApiClient()));
    EXPECT_NE(otherRequest->refusal().find("| kept=20971520 | place=2 of 2 |"), std::string::npos)
        << otherRequest->refusal();
    // A connection from the same address that asked before is another client's: it takes a place of its
    // own, behind.
    auto elderLife = std::make_shared<int>(0);
    EXPECT_FALSE(request(12, 1, elderLife, false)->hold(20 * kMiB, Caller::newApiClient()));
    EXPECT_EQ(budget->waiting(), 3u);
    elderLife.reset();
    auto secondLife = std::make_shared<int>(0);
    auto retry = request(11, 1, secondLife);
    EXPECT_TRUE(retry->hold(20 * kMiB, Caller::newApiClient()));
    EXPECT_EQ(budget->waiting(), 1u);
    retry.reset();
    secondLife.reset();

    // A client that opens connection after connection, asks and leaves, holds one place beyond those of
    // its open connections; the others' room is kept no more once their connections end.
    std::vector<std::shared_ptr<int>> lives;
    for (uint64_t port = 30; port < 34; ++port) {
        lives.push_back(std::make_shared<int>(0));
        EXPECT_FALSE(request(port, 3, lives.back())->hold(30 * kMiB, Caller::newApiClient()));
    }
    EXPECT_EQ(budget->waiting(), 5u);
    lives.clear();
    EXPECT_EQ(budget->waiting(), 2u);
    // Its one place keeps its room after the other client's, which is served first.
    second->release();
    EXPECT_TRUE(otherRequest->hold(16 * kMiB, Caller::newApiClient()));
    EXPECT_FALSE(request(40, 4, otherLife)->hold(20 * kMiB, Caller::newApiClient()));
    auto backLife = std::make_shared<int>(0);
    EXPECT_TRUE(request(35, 3, backLife)->hold(30 * kMiB, Caller::newApiClient()));
}

TEST_F(ReplyBudgetTest, ANewConnectionThatAskedBeforeItsClientsLastOneEndedTakesOverItsPlace)
{
    FakeConnection full, waiting;
    auto [reader, second] = fillThePart(full);
    const auto request = [&](uint64_t port, uint64_t address, const std::shared_ptr<int>& life) {
        return onConnection(waiting, port, address, life);
    };
    auto firstLife = std::make_shared<int>(0);
    EXPECT_FALSE(request(10, 1, firstLife)->hold(20 * kMiB, Caller::newApiClient()));
    auto otherLife = std::make_shared<int>(0);
    auto otherRequest = request(20, 2, otherLife);
    EXPECT_FALSE(otherRequest->hold(16 * kMiB, Caller::newApiClient()));
    // On a busy host the client's next connection asks before its last one is seen to end: a place
    // behind, until that end, when it takes over the first place.
    auto secondLife = std::make_shared<int>(0);
    auto retry = request(11, 1, secondLife);
    EXPECT_FALSE(retry->hold(20 * kMiB, Caller::newApiClient()));
    EXPECT_EQ(budget->waiting(), 3u);
    firstLife.reset();
    EXPECT_EQ(budget->waiting(), 2u);
    reader->release();
    EXPECT_FALSE(otherRequest->hold(16 * kMiB, Caller::newApiClient()));
    EXPECT_NE(otherRequest->refusal().find("| kept=20971520 | place=2 of 2 |"), std::string::npos)
        << otherRequest->refusal();
    EXPECT_TRUE(retry->hold(20 * kMiB, Caller::newApiClient()));
}

TEST_F(ReplyBudgetTest, ANewConnectionTakesBackOnlyAPlaceLeftForAReplyAboutAsLarge)
{
    // A retrier of a 30 MiB read and a reader of 8 MiB replies share an address (the host's own machine),
    // each opening a connection a request.
    FakeConnection full, waiting;
    auto [reader, second] = fillThePart(full);
    auto retrierLife = std::make_shared<int>(0);
    EXPECT_FALSE(onConnection(waiting, 10, 1, retrierLife)->hold(30 * kMiB, Caller::newApiClient()));
    retrierLife.reset();
    // The reader's new connection asks for much less: another client's, it waits behind.
    auto readerLife = std::make_shared<int>(0);
    auto readerRequest = onConnection(waiting, 11, 1, readerLife);
    EXPECT_FALSE(readerRequest->hold(8 * kMiB, Caller::newApiClient()));
    EXPECT_NE(readerRequest->refusal().find("| place=2 of 2 |"), std::string::npos) << readerRequest->refusal();
    // The retrier's next connection takes its place back, first, its room kept for it as room frees.
    reader->release();
    auto againLife = std::make_shared<int>(0);
    EXPECT_TRUE(onConnection(waiting, 12, 1, againLife)->hold(30 * kMiB, Caller::newApiClient()));
}

TEST_F(ReplyBudgetTest, ConnectionsFromManyLoopbackAddressesLeaveOnePlace)
{
    // Any local user may bind 127.0.0.2 and on: connections from ten of them, each asking and
    // leaving, kept ten places (one script held an honest retrier back by hundreds).
    FakeConnection full, waiting;
    auto [reader, second] = fillThePart(full);
    const auto leaveAPlace = [&](Vorn::Net::IpAddress from, uint64_t port) {
        const auto life = std::make_shared<int>(0);
        EXPECT_FALSE(onConnection(waiting, port, ReplyBudget::Holder::addressOf(from, 7000), life)
                         ->hold(20 * kMiB, Caller::newApiClient()));
    };
    for (uint32_t n = 2; n < 12; ++n) {
        leaveAPlace(Vorn::Net::IpAddress::fromV4(0x7F000000 + n), n);
    }
    EXPECT_EQ(budget->waiting(), 1u);
    // Another machine's address keeps a place of its own.
    leaveAPlace(Vorn::Net::IpAddress::fromV4(0xC0000201), 20);
    EXPECT_EQ(budget->waiting(), 2u);
}

TEST_F(ReplyBudgetTest, AReplyThatGrowsPastWhatItAskedKeepsItsTurnAndItsPlaceGoesWithTheReply)
{
    FakeConnection full, growing, after;
    auto first = holder(full);
    ASSERT_TRUE(first->hold(32 * kMiB, Caller::newApiClient()));
    auto second = holder(full);
    ASSERT_TRUE(second->hold(32 * kMiB, Caller::newApiClient()));
    const Caller one = Caller::newApiClient();
    const Caller two = Caller::newApiClient();
    auto large = holder(growing);
    auto next = holder(after);
    EXPECT_FALSE(large->hold(20 * kMiB, one));
    EXPECT_FALSE(next->hold(10 * kMiB, two));
    first->lowerTo(12 * kMiB);
    // Served; then its text is copied into its envelope and it asks for more than the room: refused
    // again, first in turn still, asking for more.
    EXPECT_TRUE(large->hold(20 * kMiB, one));
    EXPECT_EQ(budget->waiting(), 1u);
    EXPECT_FALSE(large->hold(30 * kMiB, one));
    EXPECT_NE(large->refusal().find("| place=1 of 2 |"), std::string::npos) << large->refusal();
    EXPECT_FALSE(next->hold(10 * kMiB, two));
    EXPECT_NE(next->refusal().find("| kept=31457280 | place=2 of 2 |"), std::string::npos) << next->refusal();
    first->release();
    EXPECT_TRUE(large->hold(30 * kMiB, one));
    // Its place goes once its reply is out; the next one's room is kept from then on.
    EXPECT_FALSE(next->hold(10 * kMiB, two));
    large->release();
    EXPECT_TRUE(next->hold(10 * kMiB, two));
    EXPECT_EQ(budget->waiting(), 0u);
}

TEST_F(ReplyBudgetTest, WhereOneClientsPartIsShortOnlyItsOwnStalledRepliesMakeRoom)
{
    const Caller client = Caller::newApiClient();
    FakeConnection other, ownOlder, ownNewer, asking;
    auto otherHolder = holder(other);
    auto ownOlderHolder = holder(ownOlder);
    auto ownNewerHolder = holder(ownNewer);
    ASSERT_TRUE(otherHolder->hold(16 * kMiB, Caller::newApiClient()));
    ASSERT_TRUE(ownOlderHolder->hold(16 * kMiB, client));
    ASSERT_TRUE(ownNewerHolder->hold(16 * kMiB, client));
    const auto now = clock->steadyTime();
    other.waitingSince = now - ReplyBudget::stallLimit - 3s;
    ownOlder.waitingSince = now - ReplyBudget::stallLimit - 2s;
    ownNewer.waitingSince = now - ReplyBudget::stallLimit - 1s;
    // The client's own 32 MiB are full: another client's stalled reply, stalled longest, frees
    // nothing of them; the client's own older one is enough.
    auto askingHolder = holder(asking);
    EXPECT_TRUE(askingHolder->hold(16 * kMiB, client));
    EXPECT_EQ(other.cuts, 0);
    EXPECT_EQ(ownOlder.cuts, 1);
    EXPECT_EQ(ownNewer.cuts, 0);
    EXPECT_EQ(budget->usedByClient(client), 32 * kMiB);
}

TEST_F(ReplyBudgetTest, HoldersOnManyThreadsAndCutsFromAnotherKeepTheCountExact)
{
    // Connections on threads of their own hold and release replies and, some of them, stall; another
    // thread's large replies cut the stalled ones meanwhile, the cut racing with their own release.
    // Whatever interleaves, the parts hold no more than their limits, a cut holder takes nothing
    // more, a moving one is never cut, and everything comes back.
    // The meeting is made, not hoped for: a holder that holds (stalled past the limit on the budget's
    // clock, or moving) waits for the other thread's next ask for room before its next step, on every
    // other round only until the ask has begun, so that the two race; the holders go on until enough
    // of them were cut. Only a hang reaches the bound.
    struct Connection {
        // Relaxed: what orders the holder's steps and the cuts must be the budget's own lock.
        std::atomic<int64_t> stalledSinceTicks{0}; // 0: its transfer moves
        std::atomic<int> cuts{0};
    };
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    constexpr int kCuts = 100;
    const auto giveUp = std::chrono::steady_clock::now() + 300s;
    const auto connectionHolder = [this](Connection& connection) {
        return std::make_unique<ReplyBudget::Holder>(
            budget,
            [&connection]() -> std::optional<std::chrono::steady_clock::time_point> {
                const int64_t ticks = connection.stalledSinceTicks.load(std::memory_order_relaxed);
                if (ticks == 0) {
                    return std::nullopt;
                }
                return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
            },
            [&connection] { connection.cuts.fetch_add(1, std::memory_order_relaxed); });
    };
    // The holders waiting for an ask, and the asks begun and over.
    struct Turns {
        std::mutex mutex;
        std::condition_variable changed;
        int waiting = 0;
        int asksBegun = 0;
        int asksDone = 0;
        bool stop = false;
    } turns;
    std::atomic<int> overLimit{0};
    std::atomic<int> cutsSeen{0};
    std::atomic<int> movingCuts{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            const bool stalls = thread % 2 == 0;
            const Caller client = Caller::newApiClient();
            for (int round = 0;
                 (round < kRounds || cutsSeen.load() < kCuts) && std::chrono::steady_clock::now() < giveUp; ++round) {
                Connection connection;
                auto held = connectionHolder(connection);
                if (!held->hold(static_cast<std::size_t>(4 + round % 8) * kMiB, client)) {
                    continue;
                }
                if (stalls) {
                    connection.stalledSinceTicks.store(clock->steadyTime().time_since_epoch().count(),
                                                       std::memory_order_relaxed);
                }
                {
                    std::unique_lock lock(turns.mutex);
                    const int& asks = round % 2 == 0 ? turns.asksBegun : turns.asksDone;
                    const int before = asks;
                    ++turns.waiting;
                    turns.changed.notify_all();
                    turns.changed.wait_until(lock, giveUp, [&] { return asks != before; });
                }
                // Its next reply, or the connection ends: either may meet the other thread's cut.
                if (round % 3 == 0) {
                    held->release();
                } else {
                    static_cast<void>(held->hold(kMiB, client));
                }
                if (held->wasCut()) {
                    cutsSeen.fetch_add(1);
                    if (held->held() != 0 || held->hold(1, client) ||
                        connection.cuts.load(std::memory_order_relaxed) != 1) {
                        overLimit.fetch_add(1);
                    }
                }
                if (!stalls) {
                    movingCuts.fetch_add(connection.cuts.load(std::memory_order_relaxed));
                }
            }
        });
    }
    std::thread asker([&] {
        FakeConnection own;
        auto held = holder(own);
        const Caller client = Caller::newApiClient();
        std::unique_lock lock(turns.mutex);
        while (turns.changed.wait_until(lock, giveUp, [&] { return turns.waiting > 0 || turns.stop; }) && !turns.stop) {
            turns.waiting = 0;
            lock.unlock();
            // Every holder that stalled before it waited has now been stalled for longer than the limit.
            clock->advance(ReplyBudget::stallLimit + 1ms);
            // A byte more than is free: as a client where that fits a client's part, else as the
            // host's worker, for the whole. Only the stalled holders' room makes it fit.
            const std::size_t clientsFree =
                budget->clientsLimit() - std::min(budget->usedByClients(), budget->clientsLimit());
            const bool asClient = clientsFree < budget->clientLimit();
            const std::size_t bytes =
                asClient ? clientsFree + 1 : budget->wholeLimit() - std::min(budget->used(), budget->wholeLimit()) + 1;
            {
                const std::lock_guard begun(turns.mutex);
                ++turns.asksBegun;
            }
            turns.changed.notify_all();
            if (held->hold(bytes, asClient ? client : Caller::hostWorker())) {
                held->release();
            }
            if (budget->usedByClients() > budget->clientsLimit() || budget->used() > budget->wholeLimit()) {
                overLimit.fetch_add(1);
            }
            // A refused ask keeps a place, and the room it asked for from the holders: it lapses before
            // they ask again, or they would be refused until this thread's next ask (turns are tested
            // on their own).
            clock->advance(ReplyBudget::placeKept + 1ms);
            lock.lock();
            ++turns.asksDone;
            turns.changed.notify_all();
        }
    });
    for (std::size_t thread = 0; thread < threads.size(); ++thread) {
        threads[thread].join();
    }
    {
        const std::lock_guard lock(turns.mutex);
        turns.stop = true;
    }
    turns.changed.notify_all();
    asker.join();
    EXPECT_GE(cutsSeen.load(), kCuts) << "the holders were not cut within minutes: a hang";
    EXPECT_EQ(overLimit.load(), 0);
    EXPECT_EQ(movingCuts.load(), 0);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_EQ(budget->usedByClients(), 0u);
    std::cout << "[ measured ] " << cutsSeen.load() << " holders cut in " << turns.asksDone
              << " asks for another thread's replies\n";
}

TEST_F(ReplyBudgetTest, AReplyCountsAsItsBytesAreMadeAndStopsPastItsPart)
{
    const Caller client = Caller::newApiClient();
    FakeConnection a, b;
    auto first = holder(a);
    auto second = holder(b);
    // 6 MiB of control bytes: 36 MiB of JSON, one client's part is 32 MiB.
    const Vorn::Variant value(std::string(6 * kMiB, '\x01'));
    // A thread outside any scope makes text for nobody the budget knows: nothing is held.
    EXPECT_EQ(value.toJson().size(), 36 * kMiB + 2);
    EXPECT_EQ(budget->used(), 0u);
    {
        ReplyBudget::BuildScope outer(*first, client);
        // Written disarmed (what a call sends on or keeps), the text is no reply: nothing is counted.
        EXPECT_EQ(value.toJson().size(), 36 * kMiB + 2);
        EXPECT_EQ(first->held(), 0u);
        std::string text;
        {
            // What the writer makes as a reply counts at its escaped size, as it grows: 4 MiB of them is 24 MiB.
            const Vorn::ReplyMeter::Armed making;
            text = Vorn::Variant(std::string(4 * kMiB, '\x01')).toJson();
            EXPECT_GE(first->held(), text.size());
        }
        Vorn::ReplyMeter::settled(text.size());
        EXPECT_EQ(first->held(), text.size());
        {
            // The innermost scope counts; the writer stops the moment its text passes the part: a read
            // cut as it made its reply.
            ReplyBudget::BuildScope inner(*second, client);
            const Vorn::ReplyMeter::Armed making;
            try {
                (void)value.toJson();
                ADD_FAILURE() << "a reply beyond the client's part was made whole";
            } catch (const Vorn::Platform::ServiceException& error) {
                EXPECT_EQ(error.errorRef(), ReplyBudget::replyCut);
                EXPECT_NE(std::string(error.what()).find("part=this API client"), std::string::npos) << error.what();
                EXPECT_NE(std::string(error.what()).find("the read was cut"), std::string::npos) << error.what();
            }
            EXPECT_EQ(second->held(), 0u);
            // A small reply (every write's) is held whatever the budget holds.
            EXPECT_NO_THROW(Vorn::ReplyMeter::settled(ReplyBudget::alwaysHeld));
            EXPECT_EQ(second->held(), ReplyBudget::alwaysHeld);
            // A whole reply past the part, once its operation returned: the call ran, its reply dropped.
            try {
                Vorn::ReplyMeter::settled(33 * kMiB);
                ADD_FAILURE() << "a reply beyond the client's part was held";
            } catch (const Vorn::Platform::ServiceException& error) {
                EXPECT_EQ(error.errorRef(), ReplyBudget::replyDropped);
                EXPECT_NE(std::string(error.what()).find("the call ran"), std::string::npos) << error.what();
            }
            EXPECT_NO_THROW(Vorn::ReplyMeter::settled(ReplyBudget::alwaysHeld));
        }
        // The outer scope counts again; what it gives back is given back to the budget at once.
        const Vorn::ReplyMeter::Armed making;
        Vorn::ReplyMeter::givenBack(text.size() / 2);
        EXPECT_EQ(first->held(), text.size() - text.size() / 2);
    }
    EXPECT_NO_THROW(Vorn::ReplyMeter::taken(40 * kMiB));
    // The second connection's small reply is its own count, not the client's part.
    EXPECT_EQ(second->held(), ReplyBudget::alwaysHeld);
    EXPECT_EQ(budget->usedByClient(client), 24 * kMiB + 2 - (24 * kMiB + 2) / 2);
}

TEST_F(ReplyBudgetTest, ASmallReplyIsItsConnectionsOwnCountAndALargeOneTheRooms)
{
    const Caller client = Caller::newApiClient();
    FakeConnection a, b, c;
    auto connection = holder(a);
    auto other = holder(b);
    // One connection's steps, each with what it holds and what the client's part then holds: a small
    // reply stays out of the shared room, a large one is there alone, and each replaces the last.
    struct Step {
        const char* what;
        std::function<bool()> step;
        std::size_t held;
        std::size_t inPart;
    };
    const Step steps[] = {
        {"small", [&] { return connection->holdSmall(ReplyBudget::alwaysHeld, client); }, ReplyBudget::alwaysHeld, 0},
        {"lowered", [&] { return connection->lowerTo(400), true; }, 400, 0},
        {"large after small", [&] { return connection->hold(10 * kMiB, client); }, 10 * kMiB, 10 * kMiB},
        {"large lowered", [&] { return connection->lowerTo(5 * kMiB), true; }, 5 * kMiB, 5 * kMiB},
        // A large reply held without asking (a nested call's, handed over) is in the room all the same.
        {"large without asking", [&] { return connection->holdSmall(3 * kMiB, client); }, 3 * kMiB, 3 * kMiB},
        {"small after large", [&] { return connection->holdSmall(2000, client); }, 2000, 0},
        {"large again", [&] { return connection->hold(kMiB, client); }, kMiB, kMiB},
        {"released", [&] { return connection->release(), true; }, 0, 0},
        {"small again", [&] { return connection->holdSmall(10, client); }, 10, 0},
        {"released again", [&] { return connection->release(), true; }, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(step.step());
        EXPECT_EQ(connection->held(), step.held);
        EXPECT_EQ(budget->usedByClient(client), step.inPart);
        EXPECT_EQ(budget->used(), step.inPart);
    }
    // The client's other connection has the whole part beside a small reply held.
    ASSERT_TRUE(connection->holdSmall(ReplyBudget::alwaysHeld, client));
    EXPECT_TRUE(other->hold(32 * kMiB, client));
    EXPECT_EQ(budget->usedByClient(client), 32 * kMiB);
    // A connection cut for another's room refuses a small reply too, however it was released since.
    b.waitingSince = clock->steadyTime();
    clock->advance(ReplyBudget::stallLimit + 1s);
    auto asking = holder(c);
    ASSERT_TRUE(asking->hold(32 * kMiB, client));
    EXPECT_EQ(b.cuts, 1);
    other->release();
    EXPECT_FALSE(other->holdSmall(10, client));
    EXPECT_EQ(other->held(), 0u);
    EXPECT_EQ(budget->usedByClient(client), 32 * kMiB);
}

TEST_F(ReplyBudgetTest, EveryBusCallCountsOnlyItsReplyAgainstItsCallerAndNestedRepliesAddUp)
{
    ReplyBudget::setForBus(budget);
    struct Unset {
        ~Unset() { ReplyBudget::setForBus(nullptr); }
    } const unset;
    const Caller client = Caller::newApiClient();
    const Caller other = Caller::newApiClient();
    // A call on a thread of no connection (a task's run, a handler's, a plug-in's thread), as the bus
    // takes it: counted against whom it runs as.
    const auto asBusCall = [](Caller caller, const std::function<void()>& body) {
        std::thread([&] {
            const Vorn::Platform::CallerScope scope(caller);
            ReplyBudget::BuildScope call(Vorn::Platform::Caller::current());
            body();
        }).join();
    };
    const auto madeAsReply = [](std::size_t controlBytes) {
        const Vorn::ReplyMeter::Armed making;
        return Vorn::Variant(std::string(controlBytes, '\x01')).toJson();
    };
    asBusCall(client, [&] {
        // What the call sends on or keeps, past the client's part: written disarmed, never its reply.
        const std::string params = Vorn::Variant(std::string(6 * kMiB, '\x01')).toJson();
        EXPECT_EQ(params.size(), 36 * kMiB + 2);
        EXPECT_EQ(budget->usedByClient(client), 0u);
        std::string nested;
        {
            // A call it makes in turn counts its own reply (20 MiB of JSON) and hands it over: held by
            // this call until it ends.
            ReplyBudget::BuildScope inner(Vorn::Platform::Caller::current());
            nested = madeAsReply(20 * kMiB / 6);
            Vorn::ReplyMeter::settled(nested.size());
            inner.handOver();
        }
        EXPECT_EQ(budget->usedByClient(client), nested.size());
        // Another caller's call on another thread counts apart.
        asBusCall(other, [&] {
            const std::string own = madeAsReply(3 * kMiB);
            EXPECT_GE(budget->usedByClient(other), own.size());
            EXPECT_EQ(budget->usedByClient(client), nested.size());
        });
        EXPECT_EQ(budget->usedByClient(other), 0u);
        {
            // A call it makes for another caller (an event's handler, as its attacher) counts against
            // that caller while it runs; its reply goes to the kept call, not to this one.
            const Vorn::Platform::CallerScope attacher(other);
            ReplyBudget::BuildScope handler(Vorn::Platform::Caller::current());
            const std::string reply = madeAsReply(3 * kMiB);
            Vorn::ReplyMeter::settled(reply.size());
            EXPECT_EQ(budget->usedByClient(other), reply.size());
            handler.handOver();
        }
        EXPECT_EQ(budget->usedByClient(other), 0u);
        EXPECT_EQ(budget->usedByClient(client), nested.size());
        // Its own reply adds to the nested one held: 20 + 18 MiB pass the client's 32 MiB.
        try {
            (void)madeAsReply(3 * kMiB);
            ADD_FAILURE() << "the nested reply and the call's own were not added up";
        } catch (const Vorn::Platform::ServiceException& error) {
            EXPECT_EQ(error.errorRef(), ReplyBudget::replyCut) << error.what();
        }
        // What the host's own work or a worker asks is held to the whole only (128 MiB here).
        asBusCall(Caller::inProcess(), [&] { EXPECT_NO_THROW((void)madeAsReply(10 * kMiB)); });
    });
    EXPECT_EQ(budget->used(), 0u);
}

TEST_F(ReplyBudgetTest, AReadsMakingIsCutOnceItsConnectionsClientHasGoneOnlyForThatClient)
{
    const Caller client = Caller::newApiClient();
    const Caller other = Caller::newApiClient();
    FakeConnection connection;
    bool gone = false;
    int asked = 0;
    ReplyBudget::Holder held(
        budget, [&connection] { return connection.waitingSince; }, [&connection] { ++connection.cuts; },
        [&] {
            ++asked;
            return gone;
        });
    // 2 MiB of control bytes: 12 MiB of JSON, looked at as it is measured and as it is written.
    const Vorn::Variant value(std::string(2 * kMiB, '\x01'));
    const Vorn::Platform::CallerScope scope(client);
    {
        // The connection's own call, its client still there: made whole.
        ReplyBudget::BuildScope request(held, client);
        ReplyBudget::BuildScope call(client);
        const Vorn::ReplyMeter::Armed making;
        EXPECT_EQ(value.toJson().size(), 12 * kMiB + 2);
    }
    EXPECT_GE(asked, 1);
    gone = true;
    // The writer asks every MiB, the system at most once a millisecond.
    clock->advance(2ms);
    {
        // A call made in it for another caller (an event's handler, as its attacher) is not its
        // client's: never cut for it.
        ReplyBudget::BuildScope request(held, client);
        const Vorn::Platform::CallerScope attacher(other);
        ReplyBudget::BuildScope handler(Vorn::Platform::Caller::current());
        const Vorn::ReplyMeter::Armed making;
        EXPECT_EQ(value.toJson().size(), 12 * kMiB + 2);
        handler.handOver();
    }
    {
        // Its operation (a write's) runs disarmed: nothing looks.
        ReplyBudget::BuildScope request(held, client);
        ReplyBudget::BuildScope call(client);
        EXPECT_NO_THROW(Vorn::ReplyMeter::goOn());
        // Its reply's making is cut as a read, holding nothing.
        const Vorn::ReplyMeter::Armed making;
        try {
            (void)value.toJson();
            ADD_FAILURE() << "a reply was made for a client that has gone";
        } catch (const Vorn::Platform::ServiceException& error) {
            EXPECT_EQ(error.errorRef(), ReplyBudget::replyCut);
            EXPECT_NE(std::string(error.what()).find("The client has gone"), std::string::npos) << error.what();
        }
        EXPECT_EQ(held.held(), 0u);
    }
    EXPECT_TRUE(held.clientGone());
    EXPECT_EQ(connection.cuts, 0);
    EXPECT_EQ(budget->used(), 0u);
}

} // namespace ReplyBudgetCases
