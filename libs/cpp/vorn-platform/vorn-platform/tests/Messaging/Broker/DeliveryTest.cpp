// A delivery on its own: what it hands each transport, and what a refusing transport leaves as
// failures (one per subscription).
#include "../BrokerTestSupport.h"

#include <gtest/gtest.h>
#include <VornPlatform/Messaging/Broker/Delivery.h>

namespace {

using namespace VornPlatform::Messaging::Broker;
using Test::FakeBroker;

/// A transport that takes nothing.
class RefusingBroker : public FakeBroker {
public:
    void sendMessagesAsync(const std::vector<MessageDelivery>&) override { throw Vorn::GenericException("queue full"); }
};

/// A transport that keeps what it is handed as it was handed.
class KeepingBroker : public FakeBroker {
public:
    void sendMessagesAsync(const std::vector<MessageDelivery>& messages) override
    {
        handed.insert(handed.end(), messages.begin(), messages.end());
    }
    std::vector<MessageDelivery> handed;
};

struct DeliveryTest : ::testing::Test {
    TopicEntry topic{TopicInfo{"t", 0, {}}, nullptr};
    std::vector<std::unique_ptr<Message>> messages;

    Message& message(int64_t id)
    {
        auto made = std::make_unique<Message>();
        made->id = id;
        made->topic = &topic;
        made->params = Vorn::Json::parse("{\"n\":" + std::to_string(id) + "}");
        messages.push_back(std::move(made));
        return *messages.back();
    }
    static std::vector<std::string> sent(FakeBroker& broker)
    {
        std::vector<std::string> sent;
        for (const FakeBroker::Sent& one : broker.messages()) {
            sent.push_back(std::to_string(one.connectionId) + "/" + std::to_string(one.subscriptionId) + " " +
                           one.params);
        }
        return sent;
    }
};

TEST_F(DeliveryTest, HandsEachTransportItsMessagesInOrderAndCountsRefusalsPerSubscription)
{
    FakeBroker first;
    FakeBroker second;
    RefusingBroker refusing;
    Delivery delivery;
    EXPECT_TRUE(delivery.empty());
    Message& one = message(1);
    Message& two = message(2);
    delivery.add(first, one, Recipient{1, 10});
    delivery.add(second, one, Recipient{2, 20});
    delivery.add(first, one, Recipient{1, 11});
    delivery.add(refusing, one, Recipient{3, 30});
    delivery.add(refusing, one, Recipient{3, 31});
    delivery.add(first, two, Recipient{1, 10});
    delivery.add(refusing, two, Recipient{3, 30});

    const std::vector<Delivery::Failure> failures = delivery.handOver();
    EXPECT_EQ(sent(first), (std::vector<std::string>{"1/10 {\"n\":1}", "1/11 {\"n\":1}", "1/10 {\"n\":2}"}));
    EXPECT_EQ(sent(second), std::vector<std::string>{"2/20 {\"n\":1}"});
    ASSERT_EQ(failures.size(), 3U);
    for (const Delivery::Failure& failure : failures) {
        EXPECT_EQ(failure.topic, "t");
        EXPECT_EQ(failure.error, "queue full");
        EXPECT_EQ(failure.brokerType, typeid(RefusingBroker).name());
    }
    // After the hand-over (a client that cannot be paced): every subscription of every transport.
    EXPECT_EQ(delivery.allFailed("gone").size(), 7U);
}

TEST_F(DeliveryTest, EveryDeliveryOfAMessageSharesItsOneParamsText)
{
    // The core hands its transports the message's own JSON text, under its lock: a copy each would
    // cost that lock the bytes of every message, of every replay of the history, again.
    KeepingBroker first;
    KeepingBroker second;
    Message& one = message(1);
    const std::string* text = one.sharedParamsJson().get();
    Delivery delivery;
    delivery.add(first, one, Recipient{1, 10});
    delivery.add(second, one, Recipient{2, 20});
    EXPECT_TRUE(delivery.handOver().empty());
    ASSERT_EQ(first.handed.size(), 1U);
    ASSERT_EQ(second.handed.size(), 1U);
    EXPECT_EQ(first.handed[0].params.get(), text);
    EXPECT_EQ(second.handed[0].params.get(), text);
    EXPECT_EQ(*text, "{\"n\":1}");
}

} // namespace
