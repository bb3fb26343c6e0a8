// The throttle on its own: merging by key while a topic's batch waits, one period between the
// batches of a throttled topic, and one wake-up for everything due at once.
#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <VornPlatform/Messaging/Broker/Throttle.h>

#include <string>
#include <vector>

namespace {

using namespace VornPlatform::Messaging::Broker;
using std::chrono::milliseconds;

struct ThrottleTest : ::testing::Test {
    TopicEntry slow{TopicInfo{"slow", 300, {"id"}}, nullptr};
    TopicEntry plain{TopicInfo{"t", 0, {}}, nullptr};
    const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    Throttle throttle;
    int64_t nextId = 1;

    Throttle::Admission add(TopicEntry& topic, const std::string& params, milliseconds in = milliseconds(0))
    {
        auto message = std::make_unique<Message>();
        message->id = nextId++;
        message->publishedAt = start + in;
        message->topic = &topic;
        message->params = Vorn::Json::parse(params);
        return throttle.add(std::move(message), start + in);
    }
    static std::vector<std::string> paramsOf(const Batch& batch)
    {
        std::vector<std::string> params;
        for (const auto& message : batch) {
            params.push_back(message->paramsJson());
        }
        return params;
    }
};

TEST_F(ThrottleTest, MergesByKeyWhileABatchWaits)
{
    // The first message of a quiet topic is due at once.
    const Throttle::Admission first = add(slow, R"({"id":0})");
    EXPECT_TRUE(first.queued && first.wake && !first.later);
    const std::vector<Throttle::Due> ready = throttle.takeReady();
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(paramsOf(*ready[0].first), std::vector<std::string>{R"({"id":0})"});
    Throttle::leaves(ready[0]);

    const Throttle::Admission waiting = add(slow, R"({"id":1,"v":"a"})");
    ASSERT_TRUE(waiting.later);
    int queued = waiting.queued ? 1 : 0;
    // A message without the key parameter merges as null, whether or not a batch waits.
    for (const char* params : {R"({"id":2,"v":"b"})", R"({"id":1,"v":"c"})", R"({"v":"d"})", R"({"v":"e"})"}) {
        const Throttle::Admission joined = add(slow, params);
        EXPECT_FALSE(joined.later || joined.wake) << params;
        queued += joined.queued ? 1 : 0;
    }
    const Batch& batch = *waiting.later->first;
    EXPECT_EQ(paramsOf(batch),
              (std::vector<std::string>{R"({"id":1,"v":"c"})", R"({"id":2,"v":"b"})", R"({"v":"e"})"}));
    // Each waiting message counts once, a replaced one not: the queue empties with the batch.
    EXPECT_EQ(queued, static_cast<int>(batch.size()));
}

TEST_F(ThrottleTest, SpacesBatchesByThePeriodAndWakesOnceForWhatIsDueNow)
{
    // Unthrottled messages are due at once and share one wake-up until the loop takes them.
    EXPECT_TRUE(add(plain, "{}").wake);
    EXPECT_FALSE(add(plain, "{}").wake);
    EXPECT_EQ(throttle.takeReady().size(), 2U);
    EXPECT_TRUE(add(plain, "{}").wake);
    throttle.clearReady();

    // A throttled topic: due at once when quiet, otherwise one period after its last batch.
    struct Step {
        int at;
        int delay;
    };
    for (const Step& step : {Step{0, 0}, Step{100, 200}, Step{350, 250}, Step{1000, 0}}) {
        SCOPED_TRACE(step.at);
        const Throttle::Admission admission = add(slow, "{}", milliseconds(step.at));
        EXPECT_EQ(admission.delay, milliseconds(step.delay));
        EXPECT_EQ(admission.later.has_value(), step.delay > 0);
        Throttle::leaves(admission.later ? *admission.later : throttle.takeReady().at(0));
    }
}

} // namespace
