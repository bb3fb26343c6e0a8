// The history on its own: its bounds (count, bytes, age; the oldest go first) and the slices a
// replay takes from it under one history key.
#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <VornPlatform/Messaging/Broker/History.h>

#include <initializer_list>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace VornPlatform::Messaging::Broker;

constexpr const char* everything = "t|[]";

struct HistoryTest : ::testing::Test {
    TopicEntry topic{TopicInfo{"t", 0, {}}, nullptr};
    const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);

    /// Message `n` has the id n + 1, the params {"n":n} (7 bytes for n < 10) and is published n ms in.
    void add(History& history, int n, const std::unordered_set<std::string>& keys = {everything})
    {
        auto message = std::make_unique<Message>();
        message->id = n + 1;
        message->publishedAt = start + std::chrono::milliseconds(n);
        message->topic = &topic;
        message->params = Vorn::Json::parse("{\"n\":" + std::to_string(n) + "}");
        history.add(std::move(message), keys);
    }
    static std::vector<int64_t> ids(const History::Slice& slice)
    {
        std::vector<int64_t> ids;
        for (const Message* message : slice.messages) {
            ids.push_back(message->id);
        }
        return ids;
    }
};

TEST_F(HistoryTest, IsBoundedByCountBytesAndAgeOldestFirst)
{
    struct Case {
        const char* what;
        History::Bounds bounds;
        /// Messages published this many ms in or later stay (0: no expiry).
        int expireBeforeMs;
    };
    // 21 bytes hold three messages.
    for (const Case& c :
         {Case{"count", {3, 1 << 20}, 0}, Case{"bytes", {1000, 21}, 0}, Case{"age", {1000, 1 << 20}, 3}}) {
        SCOPED_TRACE(c.what);
        History history(c.bounds);
        for (int n = 0; n < 6; ++n) {
            add(history, n);
        }
        history.enforceBounds();
        if (c.expireBeforeMs > 0) {
            // What the expired messages held is told, so the core can give a burst's memory back.
            EXPECT_EQ(history.expireBefore(start + std::chrono::milliseconds(c.expireBeforeMs)), 21U);
        }
        EXPECT_EQ(history.size(), 3U);
        // A replay from the start gets what is left, the newest three.
        std::vector<std::string> replayed;
        for (Message* message : history.after(everything, 1, 100).messages) {
            replayed.push_back(message->paramsJson());
        }
        EXPECT_EQ(replayed, (std::vector<std::string>{R"({"n":3})", R"({"n":4})", R"({"n":5})"}));
    }
}

TEST_F(HistoryTest, ReplaysOneKeyInSlices)
{
    History history(History::Bounds{1000, 1 << 20});
    add(history, 0, {"a"});
    add(history, 1, {"a", "b"});
    add(history, 2, {"b"});
    add(history, 3, {"a"});
    struct Case {
        const char* key;
        int64_t afterId;
        int64_t sliceMessages;
        std::vector<int64_t> ids;
        bool more;
    };
    for (const Case& c : {Case{"a", 0, 2, {1, 2}, true}, Case{"a", 2, 2, {4}, false}, Case{"b", 0, 10, {2, 3}, false},
                          Case{"b", 3, 10, {}, false}, Case{"none", 0, 10, {}, false}, Case{"a", 0, 0, {1}, true}}) {
        SCOPED_TRACE(std::string(c.key) + " after " + std::to_string(c.afterId));
        const History::Slice slice = history.after(c.key, c.afterId, c.sliceMessages);
        EXPECT_EQ(ids(slice), c.ids);
        EXPECT_EQ(slice.more, c.more);
    }
    // Dropping the oldest two leaves key "a" only its last message.
    history.expireBefore(start + std::chrono::milliseconds(2));
    EXPECT_EQ(ids(history.after("a", 0, 10)), std::vector<int64_t>{4});
    history.clear();
    EXPECT_EQ(history.size(), 0U);
    EXPECT_TRUE(history.after("b", 0, 10).messages.empty());
}

} // namespace
