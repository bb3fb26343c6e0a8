// The "PlatformEvents" service: handlers attached on the bus hear the host's events and each
// other's, in attach order, on the raising thread.
#include "../DataStore/StoreFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Events/Event.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <VornPlatform/Api/ReplyBudget.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

/// Records the params of every call of "handle", tagged with the service's name.
class Sink : public Vorn::Platform::Service {
public:
    // Both sinks are given the same vector, so calls to either land in one list in the order the
    // bus made them.
    Sink(std::string name, std::shared_ptr<std::vector<std::string>> calls) : m_calls(std::move(calls))
    {
        // The reference is the name that handler entries and bus calls give as "service".
        setReference(name);
        on("handle", [this, name](const Vorn::Variant& params) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls->push_back(name + " " + params.toJson());
        });
        // Answers 3 MiB of JSON.
        on("answer", [this, name](const Vorn::Variant&) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_calls->push_back(name + " answer");
            }
            // The reply is a JSON string: 3 * 1024 * 1024 = 3,145,728 characters of 'x' plus its
            // two quotes.
            return '"' + std::string(3 * 1024 * 1024, 'x') + '"';
        });
    }

private:
    std::mutex m_mutex;
    // Owned jointly with the fixture, which reads it after raising.
    std::shared_ptr<std::vector<std::string>> m_calls;
};

struct PlatformEventsServiceTest : ::testing::Test {
    // Goes through the fixture's ServiceCaller, the same path a built-in service uses to reach the
    // bus; the parsed reply comes back and failures throw.
    Vorn::Variant call(const std::string& operation, const std::string& params)
    {
        return bus.caller.call("PlatformEvents", operation, params);
    }
    // Returns the "connectionID" of the reply as an int; the tests expect 1 for the first attach,
    // then each next integer.
    int attach(const std::string& event, const std::string& handler)
    {
        return static_cast<int>(call("attachEventHandler",
                                     R"({"eventName":")" + event + R"(","handler":)" + handler + "}")["connectionID"]);
    }

    // Declared before `bus` because members are built in declaration order, and bus's initializer
    // hands this vector to the sinks.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    // The two sinks join the bus as extra services beside the PlatformEvents and DataStore
    // services.
    VornPlatform::DataStore::Test::BusFixture bus{
        {std::make_shared<Sink>("SinkA", calls), std::make_shared<Sink>("SinkB", calls)}};
};

TEST_F(PlatformEventsServiceTest, HandlersRunInAttachOrderUntilDetached)
{
    // Params given at attach reach the handler beside the event; a handler attached without params
    // gets null, as the next check shows.
    EXPECT_EQ(attach("job.done", R"({"service":"SinkA","operation":"handle","params":{"tag":1}})"), 1);
    EXPECT_EQ(attach("job.done", R"({"service":"SinkB","operation":"handle"})"), 2);
    call("raiseEvent", R"({"eventName":"job.done","event":{"id":7}})");
    EXPECT_EQ(*calls, (std::vector<std::string>{R"(SinkA {"event":{"id":7},"params":{"tag":1}})",
                                                R"(SinkB {"event":{"id":7},"params":null})"}));

    // Detaching twice is fine; the detached handler hears nothing more. The proxy sends the id as text.
    calls->clear();
    // Id 1 given as text detaches handler 1; the second detach of 1 and the detach of the
    // never-issued 99 must not throw either.
    call("detachEventHandler", R"({"connectionID":"1"})");
    call("detachEventHandler", R"({"connectionID":1})");
    call("detachEventHandler", R"({"connectionID":99})");
    call("raiseEvent", R"({"eventName":"job.done","event":{}})");
    // A raise with no handler attached records nothing.
    call("raiseEvent", R"({"eventName":"nobody.listens","event":{}})");
    EXPECT_EQ(*calls, (std::vector<std::string>{R"(SinkB {"event":{},"params":null})"}));
    // Ids are not reused: after 1 and 2, with 1 freed, the next attach still gets 3.
    EXPECT_EQ(attach("job.done", R"({"service":"SinkA","operation":"handle"})"), 3);
}

TEST_F(PlatformEventsServiceTest, AHandlerWhoseServiceIsGoneDoesNotStopTheOthers)
{
    // The first handler names no service on the bus and the second names an operation SinkA lacks;
    // both fail at raise time and are only logged.
    attach("job.done", R"({"service":"Gone","operation":"handle"})");
    attach("job.done", R"({"service":"SinkA","operation":"missing"})");
    attach("job.done", R"({"service":"SinkB","operation":"handle"})");
    call("raiseEvent", R"({"eventName":"job.done","event":1})");
    EXPECT_EQ(*calls, (std::vector<std::string>{R"(SinkB {"event":1,"params":null})"}));
    // Takes the captured log and empties it, so each check reads only this test's records.
    const std::string log = bus.log->getAndClear();
    EXPECT_NE(log.find("Service not found | reference=Gone"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown operation | SinkA.missing"), std::string::npos) << log;
}

TEST_F(PlatformEventsServiceTest, MalformedCallsAttachNothing)
{
    // Each of these lacks one of eventName, handler, handler.service and handler.operation.
    for (const char* params : {R"({"handler":{"service":"SinkA","operation":"handle"}})", R"({"eventName":"e"})",
                               R"({"eventName":"e","handler":{"operation":"handle"}})",
                               R"({"eventName":"e","handler":{"service":"SinkA"}})"}) {
        SCOPED_TRACE(params);
        EXPECT_NE(Vorn::Test::messageOf([&] { call("attachEventHandler", params); }), "no exception");
    }
    // A raise without "event" is refused as well, and attaches nothing.
    EXPECT_NE(Vorn::Test::messageOf([&] { call("raiseEvent", R"({"eventName":"e"})"); }), "no exception");
    call("raiseEvent", R"({"eventName":"e","event":{}})");
    EXPECT_TRUE(calls->empty());
    EXPECT_EQ(attach("e", R"({"service":"SinkA","operation":"handle"})"), 1);

    // An id the table cannot hold is no other id: 2^32 + 1 is not handler 1, nor is 1.0 or "1x".
    for (const char* id : {"4294967297", "\"4294967297\"", "1.0", "\"1x\"", "true", "null"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(
            Vorn::Test::messageOf([&] { call("detachEventHandler", std::string(R"({"connectionID":)") + id + "}"); })
                .rfind("Invalid parameter | parameter=connectionID | expected=an integer from -2147483648 to "
                       "2147483647 | got=",
                       0),
            0u);
    }
    // The refused detaches left handler 1 in place, so SinkA still hears this raise.
    call("raiseEvent", R"({"eventName":"e","event":{}})");
    EXPECT_EQ(*calls, (std::vector<std::string>{R"(SinkA {"event":{},"params":null})"}));
}

TEST_F(PlatformEventsServiceTest, HandlersShareOneWriteOfTheEvent)
{
    /// The host's event of a large payload: counts how often it is written.
    struct Counted : Vorn::Events::Event {
        explicit Counted(int& writes) : writes(writes) {}
        std::string toJson() const override
        {
            ++writes;
            return R"({"id":7})";
        }
        int& writes;
    };
    // Twenty handlers alternate SinkA (even i) and SinkB (odd i), each with i as its params.
    for (int i = 0; i < 20; ++i) {
        attach("job.done", std::string(R"({"service":")") + (i % 2 == 0 ? "SinkA" : "SinkB") +
                               R"(","operation":"handle","params":)" + std::to_string(i) + "}");
    }
    int writes = 0;
    // Raised straight on the event manager, as the host does; the 20 forwarded calls must share
    // one toJson result.
    bus.events->raise("job.done", Counted(writes));
    EXPECT_EQ(writes, 1);
    ASSERT_EQ(calls->size(), 20u);
    EXPECT_EQ(calls->front(), R"(SinkA {"event":{"id":7},"params":0})");
    EXPECT_EQ(calls->back(), R"(SinkB {"event":{"id":7},"params":19})");
}

TEST_F(PlatformEventsServiceTest, HandlersRepliesAreNotTheRaisersReplyWhenTheRaiserAttachedThem)
{
    // A client's part of 8 MiB: each handler's reply of 3 MiB fits while it is made, four together do not.
    auto budget = std::make_shared<VornPlatform::Api::ReplyBudget>(16 * 1024 * 1024);
    VornPlatform::Api::ReplyBudget::setForBus(budget);
    struct Unset {
        ~Unset() { VornPlatform::Api::ReplyBudget::setForBus(nullptr); }
    } const unset;
    // Calls in this scope count as made by a new API client, so the handlers it attaches are that
    // client's.
    const Vorn::Platform::CallerScope client(Vorn::Platform::Caller::newApiClient());
    for (int i = 0; i < 4; ++i)
        attach("job.done", R"({"service":"SinkA","operation":"answer"})");
    EXPECT_NO_THROW(call("raiseEvent", R"({"eventName":"job.done","event":{}})"));
    EXPECT_EQ(*calls, std::vector<std::string>(4, "SinkA answer"));
    const std::string log = bus.log->getAndClear();
    EXPECT_EQ(log.find("Event handler threw"), std::string::npos) << log;
    // Nothing of the handlers' replies stays charged once the raise returns.
    EXPECT_EQ(budget->used(), 0u);
}

TEST_F(PlatformEventsServiceTest, CommitsReachDataStoreChangeHandlers)
{
    attach("DataStore.change", R"({"service":"SinkA","operation":"handle","params":"p"})");
    // The commit of a transaction opened through the DataStore proxy raises DataStore.change with
    // the keys written, here ["k"].
    auto tx = bus.proxy->begin();
    tx.setKeyBatch(R"({"k":"v"})");
    tx.commit();
    EXPECT_EQ(*calls, (std::vector<std::string>{R"(SinkA {"event":{"affectedKeys":["k"]},"params":"p"})"}));
}

} // namespace
