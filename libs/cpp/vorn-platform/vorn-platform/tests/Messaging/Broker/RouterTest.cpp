// The router's tree: shared prefixes, delivery at most once, pruning, and agreement with a plain
// evaluation of every filter on random subscriptions and messages.
#include "../BrokerTestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Strings.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace {

using namespace VornPlatform::Messaging;
using VornPlatform::Messaging::Broker::Subscription;
using VornPlatform::Messaging::Broker::Test::RouterFixture;
namespace Router = VornPlatform::Messaging::Broker::Router;

constexpr const char* a = R"({"op":"=","value":1,"param":"a"})";
constexpr const char* b = R"({"op":"=","value":2,"param":"b"})";

std::string filterOf(std::initializer_list<const char*> conditions)
{
    std::string text = "[";
    for (const char* condition : conditions) {
        text += text.size() > 1 ? "," : "";
        text += condition;
    }
    return text + "]";
}

TEST(BrokerRouterTest, SharesPrefixesAndDeliversOnce)
{
    RouterFixture fixture;
    fixture.add(1, filterOf({a}));
    fixture.add(2, filterOf({a, b}));
    fixture.add(3, filterOf({b, a}));
    fixture.add(4, R"([{"op":"iequals","value":"X","param":"c"}])");
    fixture.add(5, R"([{"op":"=","value":"x","param":"c"}])");
    fixture.add(6, "[]", "other");

    // [a] and [a,b] share the node of a; [a,b] and [b,a] each receive a message once.
    EXPECT_EQ(fixture.match(R"({"a":1})"), (std::vector<int64_t>{1}));
    EXPECT_EQ(fixture.match(R"({"a":1,"b":2})"), (std::vector<int64_t>{1, 2, 3}));
    // equals and iequals on one param are separate branches; one message reaches both.
    EXPECT_EQ(fixture.match(R"({"c":"x"})"), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(fixture.match(R"({"c":"X"})"), (std::vector<int64_t>{4}));
    EXPECT_EQ(fixture.match(R"({"a":1})", "other"), (std::vector<int64_t>{6}));
    EXPECT_EQ(fixture.match(R"({"a":1})", "nobody"), (std::vector<int64_t>{}));
}

TEST(BrokerRouterTest, PrunesWhatARemovalEmpties)
{
    RouterFixture fixture;
    fixture.add(1, filterOf({a}));
    fixture.add(2, filterOf({a, b}));
    const size_t withBoth = RouterFixture::nodeCount(fixture.router);

    fixture.remove(2);
    EXPECT_LT(RouterFixture::nodeCount(fixture.router), withBoth);
    EXPECT_EQ(fixture.match(R"({"a":1,"b":2})"), (std::vector<int64_t>{1}));
    fixture.remove(2); // twice: nothing changes
    fixture.remove(1);
    EXPECT_EQ(RouterFixture::nodeCount(fixture.router), 0U);
    EXPECT_TRUE(fixture.router.children.empty());
}

TEST(BrokerRouterTest, RemovingFromAWideNodeCostsNoMoreThanAdding)
{
    // One condition with many values: a removal that looked for its node among all its siblings
    // would make removing them all quadratic, and one client could hold the core's lock for
    // minutes. Timed against adding the same subscriptions, in one run, so the machine's speed
    // cancels out; they go in the order that puts each at the end of a sibling scan.
    constexpr int64_t count = 20000;
    RouterFixture fixture;
    std::vector<Subscription*> subscriptions;
    for (int64_t id = 1; id <= count; ++id) {
        subscriptions.push_back(
            &fixture.prepare(id, R"([{"op":"=","value":)" + std::to_string(id) + R"(,"param":"a"}])"));
    }
    const auto adding = std::chrono::steady_clock::now();
    for (Subscription* subscription : subscriptions) {
        fixture.router.addSubscription(*subscription);
    }
    const auto added = std::chrono::steady_clock::now();

    const Router::Node& condition = *fixture.router.children.at("t")->children.begin()->second;
    std::vector<Subscription*> lastScannedFirst;
    for (const auto& [value, child] : condition.children) {
        lastScannedFirst.push_back(*static_cast<const Router::NodeSubscription&>(*child).subscriptions.begin());
    }
    std::reverse(lastScannedFirst.begin(), lastScannedFirst.end());
    const auto removing = std::chrono::steady_clock::now();
    for (Subscription* subscription : lastScannedFirst) {
        fixture.router.removeSubscription(*subscription);
    }
    const auto removed = std::chrono::steady_clock::now();

    EXPECT_TRUE(fixture.router.children.empty());
    EXPECT_LT(removed - removing, 5 * (added - adding));
}

TEST(BrokerRouterTest, RefusedFilterLeavesNoNodes)
{
    RouterFixture fixture;
    fixture.add(1, filterOf({a}));
    const size_t before = RouterFixture::nodeCount(fixture.router);
    for (const char* value : {R"({"x":1})", "[1]"}) {
        SCOPED_TRACE(value);
        const std::string filter =
            std::string(R"([{"op":"=","value":1,"param":"a"},{"op":"=","value":)") + value + R"(,"param":"z"}])";
        EXPECT_ANY_THROW(fixture.add(2, filter));
        EXPECT_EQ(RouterFixture::nodeCount(fixture.router), before);
    }
    // Never added: removing it changes nothing either.
    fixture.remove(2);
    EXPECT_EQ(fixture.match(R"({"a":1})"), (std::vector<int64_t>{1}));
}

/// The filter semantics written out plainly: every condition's path resolves through objects to a
/// value with a text form equal to the condition's (lower-cased for iequals).
bool plainMatch(const Filter& filter, const Vorn::Variant& params)
{
    for (const FilterCondition& condition : filter) {
        const Vorn::Variant* value = &params;
        for (const std::string& part : Vorn::explodeByString(condition.param, ".")) {
            value = value->isMap() ? value->find(part) : nullptr;
            if (value == nullptr) {
                return false;
            }
        }
        if (value->isMap() || value->isVector()) {
            return false;
        }
        std::string actual = static_cast<std::string>(*value);
        std::string expected = static_cast<std::string>(condition.value);
        if (condition.op == FilterOperator::iequals) {
            actual = Vorn::toLower(actual);
            expected = Vorn::toLower(expected);
        }
        if (actual != expected) {
            return false;
        }
    }
    return true;
}

TEST(BrokerRouterTest, AgreesWithPlainEvaluationOnRandomFilters)
{
    std::mt19937 random(20261212);
    const std::vector<std::string> params = {"a", "b", "c.d", "c.e"};
    const std::vector<std::string> values = {"1", "\"1\"", "true", "\"x\"", "\"X\"", "null", "2.0", "\"\""};
    const auto pick = [&](const auto& list) { return list[random() % list.size()]; };

    RouterFixture fixture;
    std::map<int64_t, Filter> filters;
    for (int64_t id = 1; id <= 300; ++id) {
        std::string filter = "[";
        const int conditions = static_cast<int>(random() % 4);
        for (int i = 0; i < conditions; ++i) {
            filter += i ? "," : "";
            filter += std::string(R"({"op":")") + (random() % 3 == 0 ? "iequals" : "=") + R"(","value":)" +
                      pick(values) + R"(,"param":")" + pick(params) + R"("})";
        }
        filter += "]";
        filters[id] = fixture.add(id, filter).filter;
    }
    // Some removals, so that pruned branches are exercised too.
    for (int64_t id = 1; id <= 300; id += 7) {
        fixture.remove(id);
        filters.erase(id);
    }
    for (int round = 0; round < 500; ++round) {
        std::string message = R"({"a":)" + pick(values) + R"(,"b":)" + pick(values) + R"(,"c":{"d":)" + pick(values) +
                              R"(,"e":)" + (random() % 5 == 0 ? std::string("{}") : pick(values)) + "}}";
        if (random() % 6 == 0) {
            message = R"({"a":)" + pick(values) + R"(,"c":"flat"})";
        }
        std::vector<int64_t> expected;
        const Vorn::Variant parsed = Vorn::Json::parse(message);
        for (const auto& [id, filter] : filters) {
            if (plainMatch(filter, parsed)) {
                expected.push_back(id);
            }
        }
        ASSERT_EQ(fixture.match(message), expected) << message;
    }
}

} // namespace
