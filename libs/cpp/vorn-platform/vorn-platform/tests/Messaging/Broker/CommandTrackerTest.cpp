// The command tracker on its own: when commands in flight time out, when waiting commands go out
// or end, and that a command it hands back is no longer tracked, so that it ends once.
#include <gtest/gtest.h>
#include <VornPlatform/Messaging/Broker/CommandTracker.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace VornPlatform::Messaging::Broker;
using Result = CommandTracker::Result;
using std::chrono::milliseconds;

// The wire name of the default command type, as the JSON in the commands test shows. A client
// listing it lets a default-typed command go out.
constexpr const char* releaseCommand = "vorn.releaseClientSpoolingJob";

struct CommandTrackerTest : ::testing::Test {
    CommandTracker tracker;
    // A fixed point one hour after the clock epoch. Every time in these tests is an offset from
    // it, so none depends on the real clock.
    const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);

    // Both timeouts are in seconds: command(2, 5) is treated below as a 2 s keep-alive and a 5 s
    // execution time.
    static std::shared_ptr<Command> command(int64_t keepAlive = 60, int64_t execution = 600)
    {
        auto made = std::make_shared<Command>();
        made->keepAliveTimeout = keepAlive;
        made->executionTimeout = execution;
        return made;
    }
    // Builds a command waiting since start, for timeout, with a default command unless another is
    // given.
    PendingCommand pending(int64_t commandId, std::chrono::seconds timeout,
                           std::shared_ptr<Command> waiting = command()) const
    {
        return PendingCommand{commandId, std::move(waiting), start, timeout};
    }
    /// The results by command id.
    static std::map<int64_t, int32_t> results(const std::vector<CommandTracker::Completion>& completions)
    {
        std::map<int64_t, int32_t> results;
        for (const CommandTracker::Completion& completion : completions) {
            // emplace returns false for an id already present and keeps the first result. A second
            // completion for one command therefore fails the test rather than overwriting the
            // first.
            EXPECT_TRUE(results.emplace(completion.commandId, completion.result.value).second) << "ended twice";
        }
        return results;
    }
    static std::vector<int64_t> ids(const std::vector<PendingCommand>& commands)
    {
        std::vector<int64_t> ids;
        for (const PendingCommand& command : commands) {
            ids.push_back(command.commandId);
        }
        return ids;
    }
};

TEST_F(CommandTrackerTest, CommandsInFlightTimeOutByExecutionOrKeepAliveTime)
{
    // Times are measured from start. With a 2 s keep-alive, 1999 ms is still within it but 2000 ms
    // has timed out, so the boundary counts as passed. Progress at 1500 and 3000 ms leaves 4500 ms
    // only 1500 ms after the last report. At 5000 ms the 5 s execution time ends the command
    // despite progress at 4500 ms.
    struct Case {
        const char* what;
        std::vector<int> progressAtMs;
        int checkAtMs;
        bool timedOut;
    };
    // Keep-alive 2 s, execution 5 s.
    const std::vector<Case> cases = {
        {"within both times", {}, 1999, false},
        {"keep-alive time passed", {}, 2000, true},
        {"progress starts the keep-alive time again", {1500, 3000}, 4500, false},
        {"execution time passed despite progress", {1500, 3000, 4500}, 5000, true},
    };
    // No client is reported connected. Here there are no waiting commands for this to affect.
    const auto never = [](const std::string&) { return false; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own tracker, so commands and reports from earlier rows do not carry
        // over.
        CommandTracker fresh;
        // Command 7 goes out on connection 1, the same pair that finish is given below.
        fresh.handedOver(1, 7, command(2, 5), start);
        for (const int at : c.progressAtMs) {
            fresh.inProgress(1, 7, start + milliseconds(at));
        }
        using Ended = std::map<int64_t, int32_t>;
        const Ended expected = c.timedOut ? Ended{{7, Result::Timeout}} : Ended{};
        EXPECT_EQ(results(fresh.expire(start + milliseconds(c.checkAtMs), never)), expected);
        // Still tracked exactly when it has not ended.
        EXPECT_EQ(fresh.finish(1, 7) != nullptr, !c.timedOut);
    }
}

TEST_F(CommandTrackerTest, WaitingCommandsGoOutWhenListedOrEndWhenTheirTimeRunsOut)
{
    auto nameless = command();
    // A cast type value that has no wire name, as the takeSupported row for it shows.
    nameless->type = static_cast<Vorn::Platform::Proxy::Messaging::Broker::CommandType>(9);
    tracker.wait("c", pending(1, std::chrono::seconds(10)));
    tracker.wait("c", pending(2, std::chrono::seconds(10), nameless));
    tracker.wait("d", pending(3, std::chrono::seconds(5)));
    tracker.wait("d", pending(4, std::chrono::seconds(5)));

    // An empty list of supported names lets nothing go out.
    EXPECT_TRUE(tracker.takeSupported("c", {}).empty());
    // Only command 1 matches for "c". The commands waiting for "d" are untouched.
    EXPECT_EQ(ids(tracker.takeSupported("c", {releaseCommand})), std::vector<int64_t>{1});
    // A type without a wire name is never listed: it waits on.
    EXPECT_TRUE(tracker.takeSupported("c", {releaseCommand, ""}).empty());

    // Past its time a waiting command ends: NotSupported for a connected client, else NotDelivered.
    const auto connected = [](const std::string& clientId) { return clientId == "c"; };
    // At 4999 ms none of the 5 s waits has passed. At exactly 5 s both of "d"'s commands end,
    // since "d" is not connected.
    EXPECT_TRUE(tracker.expire(start + std::chrono::milliseconds(4999), connected).empty());
    EXPECT_EQ(results(tracker.expire(start + std::chrono::seconds(5), connected)),
              (std::map<int64_t, int32_t>{{3, Result::NotDelivered}, {4, Result::NotDelivered}}));
    // By 10 s only command 2 is still waiting for "c", because command 1 was taken. "c" is
    // connected, so the result is NotSupported.
    EXPECT_EQ(results(tracker.expire(start + std::chrono::seconds(10), connected)),
              (std::map<int64_t, int32_t>{{2, Result::NotSupported}}));
    // Every command has either been taken or ended, so stopping finds nothing.
    EXPECT_TRUE(tracker.endAll(Result::Stop).empty());
}

TEST_F(CommandTrackerTest, EachCommandEndsOnceWhicheverWayItEnds)
{
    // Commands 10 and 11 are on connection 1, command 12 is on connection 2, and command 13 waits
    // for a client that never comes.
    tracker.handedOver(1, 10, command(), start);
    tracker.handedOver(1, 11, command(), start);
    tracker.handedOver(2, 12, command(), start);
    tracker.wait("absent", pending(13, std::chrono::seconds(60)));

    // The client came back on connection 3: the old connection's end takes nothing with it.
    tracker.moveConnection(1, 3);
    EXPECT_TRUE(tracker.connectionLost(1).empty());
    EXPECT_EQ(tracker.finish(1, 10), nullptr);
    // After the move, command 10 is found only under connection 3. finish stops tracking it, so
    // asking a second time yields null.
    EXPECT_NE(tracker.finish(3, 10), nullptr);
    EXPECT_EQ(tracker.finish(3, 10), nullptr);

    // Connection 3 now holds only command 11, since command 10 was already finished.
    EXPECT_EQ(results(tracker.connectionLost(3)), (std::map<int64_t, int32_t>{{11, Result::ConnectionLost}}));
    // endAll catches command 12, still in flight, and command 13, still waiting. After that,
    // nothing is left for a second endAll or for an expire an hour later.
    EXPECT_EQ(results(tracker.endAll(Result::Stop)),
              (std::map<int64_t, int32_t>{{12, Result::Stop}, {13, Result::Stop}}));
    EXPECT_TRUE(tracker.endAll(Result::Stop).empty());
    EXPECT_TRUE(tracker.expire(start + std::chrono::hours(1), [](const std::string&) { return false; }).empty());
}

} // namespace
