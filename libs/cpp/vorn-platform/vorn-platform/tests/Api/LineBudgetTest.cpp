// The API's line budget shared out by caller: outside clients hold at most their part, the host's
// own workers fit whatever those hold, and room another caller needs is taken from requests that
// wait on their client without progress, only where their room suffices, never from one whose bytes
// keep coming or whose call runs.
#include "support/ManualClock.h"

#include <gtest/gtest.h>
#include <VornPlatform/Api/LineBudget.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using VornPlatform::Api::LineBudget;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

class LineBudgetTest : public ::testing::Test {
protected:
    /// A holder whose cut is counted, as a connection's closes its socket.
    std::unique_ptr<LineBudget::Holder> holder(bool outside, int* cuts)
    {
        return std::make_unique<LineBudget::Holder>(budget, outside, [cuts] { ++*cuts; });
    }
    /// Such a holder of `bytes`, waiting on its client from now on.
    std::unique_ptr<LineBudget::Holder> waitingHolder(bool outside, int* cuts, std::size_t bytes)
    {
        auto held = holder(outside, cuts);
        EXPECT_TRUE(held->holdAtLeast(bytes));
        EXPECT_TRUE(held->awaitClient(true));
        return held;
    }

    std::shared_ptr<Vorn::Test::ManualClock> clock = std::make_shared<Vorn::Test::ManualClock>();
    std::shared_ptr<LineBudget> budget = std::make_shared<LineBudget>(64 * kMiB, clock);
};

TEST_F(LineBudgetTest, OutsideClientsHoldTheirPartAndTheHostsWorkersFitWhateverTheyHold)
{
    int cuts = 0;
    auto first = holder(true, &cuts);
    auto second = holder(true, &cuts);
    ASSERT_TRUE(first->holdAtLeast(40 * kMiB));
    // Beyond the clients' part, however much of the whole is free.
    EXPECT_FALSE(second->holdAtLeast(30 * kMiB));
    EXPECT_TRUE(second->holdAtLeast(24 * kMiB));
    EXPECT_FALSE(second->add(1));
    EXPECT_EQ(budget->usedByClients(), 64 * kMiB);
    // A worker of the host fits the other half (a line of the longest kind with its call).
    auto worker = holder(false, &cuts);
    EXPECT_TRUE(worker->holdAtLeast(30 * kMiB));
    EXPECT_TRUE(worker->add(32 * kMiB));
    EXPECT_FALSE(worker->add(3 * kMiB)); // the whole is bounded too
    // A worker that has ended is an outside client from then on: its bytes count in their part.
    worker->setOutside(true);
    EXPECT_EQ(budget->usedByClients(), 126 * kMiB);
    worker.reset();
    first->release();
    EXPECT_EQ(budget->used(), 24 * kMiB);
    EXPECT_EQ(budget->usedByClients(), 24 * kMiB);
    EXPECT_EQ(cuts, 0);
}

TEST_F(LineBudgetTest, RoomIsTakenFromStalledRequestsNeverFromMovingOnesOrRunningCalls)
{
    int stalledCuts = 0;
    int olderCuts = 0;
    int movingCuts = 0;
    int runningCuts = 0;
    auto older = waitingHolder(true, &olderCuts, 10 * kMiB);
    clock->advance(1s);
    auto stalled = waitingHolder(true, &stalledCuts, 16 * kMiB);
    auto moving = waitingHolder(true, &movingCuts, 16 * kMiB);
    // A call under way does not wait on its client: it is never cut, however long it takes.
    auto running = holder(true, &runningCuts);
    ASSERT_TRUE(running->holdAtLeast(16 * kMiB));
    int askingCuts = 0;
    auto asking = holder(true, &askingCuts);
    // Without progress for less than the limit, nobody is cut: the request that does not fit is refused.
    clock->advance(LineBudget::stallLimit - 1s);
    EXPECT_FALSE(asking->holdAtLeast(12 * kMiB));
    // The moving request's bytes keep coming, a step of progress every second; a trickle is none.
    for (int second = 0; second < 10; ++second) {
        moving->arrived(LineBudget::progressBytes);
        stalled->arrived(LineBudget::progressBytes / 64);
        clock->advance(1s);
    }
    // 6 MiB free: the older stalled one (10 MiB) is cut first and that is enough.
    EXPECT_TRUE(asking->holdAtLeast(12 * kMiB));
    EXPECT_EQ(olderCuts, 1);
    EXPECT_EQ(stalledCuts, 0);
    EXPECT_FALSE(older->awaitClient(false)); // it ends without acting on what it read
    EXPECT_FALSE(older->holdAtLeast(1));
    EXPECT_EQ(older->held(), 0U);
    // Then the next stalled one; the moving one and the running call never.
    EXPECT_TRUE(asking->holdAtLeast(28 * kMiB));
    EXPECT_EQ(stalledCuts, 1);
    EXPECT_FALSE(asking->holdAtLeast(40 * kMiB));
    EXPECT_EQ(movingCuts, 0);
    EXPECT_EQ(runningCuts, 0);
    EXPECT_TRUE(moving->awaitClient(false));
    EXPECT_EQ(budget->usedByClients(), (28 + 16 + 16) * kMiB);
}

TEST_F(LineBudgetTest, WhereTheWholeIsShortStalledHoldersOfAnyCallerMakeRoom)
{
    int workerCuts = 0;
    int clientCuts = 0;
    auto stalledWorker = waitingHolder(false, &workerCuts, 60 * kMiB);
    clock->advance(1s);
    auto client = waitingHolder(true, &clientCuts, 60 * kMiB);
    clock->advance(LineBudget::stallLimit + 1s);
    // The whole is short: the one without progress longest goes, a worker's as well.
    auto worker = holder(false, &workerCuts);
    EXPECT_TRUE(worker->holdAtLeast(20 * kMiB));
    EXPECT_EQ(workerCuts, 1);
    EXPECT_EQ(clientCuts, 0);
    // Only the clients' part is short: only an outside client's stalled request makes room in it.
    auto another = holder(true, &clientCuts);
    EXPECT_TRUE(another->holdAtLeast(8 * kMiB));
    EXPECT_EQ(clientCuts, 1);
    EXPECT_EQ(budget->used(), 28 * kMiB);
}

TEST_F(LineBudgetTest, StalledRequestsAreCutOnlyWhereTheirRoomSuffices)
{
    int stalledCuts = 0;
    int runningCuts = 0;
    auto stalled = waitingHolder(true, &stalledCuts, 16 * kMiB);
    auto running = holder(true, &runningCuts);
    ASSERT_TRUE(running->holdAtLeast(40 * kMiB));
    clock->advance(LineBudget::stallLimit + 1s);
    // 8 MiB free and 16 MiB stalled: 25 MiB would not fit after the cut, so nobody is cut.
    auto asking = holder(true, &runningCuts);
    EXPECT_FALSE(asking->holdAtLeast(25 * kMiB));
    EXPECT_EQ(stalledCuts, 0);
    EXPECT_TRUE(stalled->awaitClient(false));
    EXPECT_TRUE(stalled->awaitClient(true));
    // 24 MiB would.
    EXPECT_TRUE(asking->holdAtLeast(24 * kMiB));
    EXPECT_EQ(stalledCuts, 1);
    EXPECT_EQ(runningCuts, 0);
    EXPECT_EQ(budget->usedByClients(), 64 * kMiB);
}

TEST_F(LineBudgetTest, ACutRacingAConnectionsRequestsLandsOnlyInItsWaitAndKeepsTheCountExact)
{
    // Connections' threads serve requests as a connection does (wait on the client, charge the line,
    // give it back, charge the buffer) while another thread keeps asking for room that only their
    // stalled waits can make. A holder is cut only inside a wait on its client, its owner learns of
    // it at the wait's end, and what the budget counts is what the holders hold.
    // Every other round a connection stays in its wait until the other thread's next ask has begun,
    // so that the two meet on a loaded machine too; they go on until 100 cuts were seen.
    constexpr int kOwners = 4;
    constexpr int kCutsWanted = 100;
    const auto giveUp = std::chrono::steady_clock::now() + 240s; // against a hang only
    std::atomic<int> cuts{0};
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    struct Asks {
        std::mutex mutex;
        std::condition_variable begun;
        int count = 0;
    } asks;
    std::vector<std::thread> owners;
    for (int i = 0; i < kOwners; ++i) {
        owners.emplace_back([&] {
            for (int round = 0; !done.load(); ++round) {
                std::atomic<bool> cut{false};
                LineBudget::Holder held(budget, true, [&] { cut.store(true); });
                if (!held.holdAtLeast(kMiB)) {
                    continue;
                }
                for (;;) {
                    if (cut.load()) {
                        faults.fetch_add(1); // cut outside a wait on its client
                    }
                    if (!held.awaitClient(true)) {
                        faults.fetch_add(1);
                        break;
                    }
                    if (round % 2 == 0) {
                        std::unique_lock lock(asks.mutex);
                        const int before = asks.count;
                        asks.begun.wait_until(lock, giveUp, [&] { return asks.count != before || done.load(); });
                    }
                    if (!held.awaitClient(false)) {
                        if (!cut.load() || held.held() != 0) {
                            faults.fetch_add(1);
                        }
                        cuts.fetch_add(1);
                        break;
                    }
                    held.arrived(LineBudget::progressBytes / 4);
                    if (held.add(8 * kMiB)) {
                        if (held.heldByOwner() != held.held()) {
                            faults.fetch_add(1);
                        }
                        held.release();
                    }
                    held.noteProgress();
                    if (!held.holdAtLeast(kMiB) || done.load()) {
                        break;
                    }
                }
            }
        });
    }
    int asked = 0;
    for (; cuts.load() < kCutsWanted && std::chrono::steady_clock::now() < giveUp; ++asked) {
        clock->advance(LineBudget::stallLimit + 1ms);
        int askingCuts = 0;
        auto asking = holder(true, &askingCuts);
        {
            const std::lock_guard lock(asks.mutex);
            ++asks.count;
        }
        asks.begun.notify_all();
        // Room for this only where the waiting connections' buffers give theirs up.
        (void)asking->holdAtLeast(budget->clientsLimit() - 2 * kMiB);
    }
    {
        const std::lock_guard lock(asks.mutex);
        done.store(true);
    }
    asks.begun.notify_all();
    for (std::thread& owner : owners) {
        owner.join();
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GE(cuts.load(), kCutsWanted) << "after " << asked << " asks: a hang";
    EXPECT_EQ(budget->used(), 0u);
}

} // namespace
