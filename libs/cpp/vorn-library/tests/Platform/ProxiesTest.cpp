// The SDK's data-store and platform-events proxies against a recording caller: the exact calls
// they make, the replies they accept, and what their transactions and connections leave behind.
#include "support/RecordingCaller.h"
#include "support/ServiceOutcome.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Exception.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <Vorn/Platform/Proxy/Events/Event.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>
#include <Vorn/Platform/Proxy/Events/Proxy.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Proxy.h>
#include <Vorn/Platform/Proxy/PlatformLog.h>
#include <Vorn/Platform/Proxy/Plugins/Proxy.h>
#include <Vorn/Platform/Proxy/ResourceMonitoring/Proxy.h>
#include <Vorn/Platform/Proxy/SendEmailProxy.h>
#include <Vorn/VariantInvalidOperationException.h>

using namespace Vorn;
using namespace Vorn::Platform;
using Vorn::Platform::Test::RecordingCaller;
using Vorn::Test::messageOf;
using Strings = std::vector<std::string>;

namespace {

// RecordingCaller logs each call as "reference.operation params", with the params as JSON, and
// answers through the function given to answer. The proxy is owned by a shared pointer because
// begin needs one.
struct DataStoreProxyTest : ::testing::Test {
    RecordingCaller caller;
    std::shared_ptr<Proxy::DataStore::Proxy> proxy = std::make_shared<Proxy::DataStore::Proxy>(caller, "DataStore");
};

TEST_F(DataStoreProxyTest, EachOperationIsOneCallOfItsOwn)
{
    // Begin yields transaction id 5, getKey yields 42, and everything else yields null.
    caller.answer([](const std::string& operation, const Variant&) -> Variant {
        if (operation == "begin")
            return 5;
        if (operation == "getKey")
            return 42;
        return Variant();
    });
    {
        Proxy::DataStore::Transaction tx = proxy->begin();
        EXPECT_TRUE(tx.active());
        // A getKey on the proxy sends no tx member. The number 42 comes back as the text "42".
        EXPECT_EQ(proxy->getKey("k"), "42");
        tx.getKeySubtree("p");
        tx.getKeySubtreeAsTree("p");
        // setKeyBatch returns the transaction for chaining. Each batch is its own call, with the
        // parsed object placed under keyValuePairs.
        tx.setKeyBatch(R"({"a":"1","b":2})").setKeyBatch("{}");
        // The typed getKey converts the reply to int. Its params put key before tx, unlike the
        // subtree calls, and the recorded strings match each order exactly.
        EXPECT_EQ(tx.getKey<int>("n"), 42);
        // Commit ends the transaction, so leaving the scope sends no rollback, as the recorded
        // list shows.
        tx.commit();
        EXPECT_FALSE(tx.active());
    }
    EXPECT_EQ(caller.take(), (Strings{
                                 "DataStore.begin {}",
                                 R"(DataStore.getKey {"key":"k"})",
                                 R"(DataStore.getKeySubtree {"tx":5,"key":"p"})",
                                 R"(DataStore.getKeySubtreeAsTree {"tx":5,"key":"p"})",
                                 R"(DataStore.setKeyBatch {"tx":5,"keyValuePairs":{"a":"1","b":2}})",
                                 R"(DataStore.setKeyBatch {"tx":5,"keyValuePairs":{}})",
                                 R"(DataStore.getKey {"key":"n","tx":5})",
                                 R"(DataStore.commit {"tx":5})",
                             }));
    caller.answer([](const std::string&, const Variant&) { return Variant(); });
    // A null reply to getKey gives nullopt rather than an empty text.
    EXPECT_EQ(proxy->getKey("k"), std::nullopt);
}

TEST_F(DataStoreProxyTest, BeginAcceptsIntegerRepliesOnly)
{
    struct Case {
        Variant reply;
        std::optional<long long> id; // none: refused
    };
    // A null reply opens id 0, true opens 1, and a short, an int or a 64-bit value keeps its
    // number. A text or a double is refused with VariantInvalidOperationException.
    const Case cases[] = {{Variant(), 0},
                          {Variant(true), 1},
                          {Variant(static_cast<short>(-3)), -3},
                          {Variant(7), 7},
                          {Variant(1LL << 40), 1LL << 40},
                          {Variant("5"), std::nullopt},
                          {Variant(1.5), std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.toJson());
        caller.answer([&](const std::string&, const Variant&) { return c.reply; });
        if (!c.id) {
            EXPECT_THROW(proxy->begin(), VariantInvalidOperationException);
        } else {
            Proxy::DataStore::Transaction tx = proxy->begin();
            EXPECT_EQ(tx.id(), *c.id);
            // Id 0 gives an inactive transaction, so a null reply leaves nothing to commit or roll
            // back.
            EXPECT_EQ(tx.active(), *c.id != 0);
        }
    }
    // Without an owning shared pointer there is nothing to keep the proxy alive for the transaction.
    Proxy::DataStore::Proxy unowned(caller, "DataStore");
    caller.answer([](const std::string&, const Variant&) { return Variant(1); });
    EXPECT_THROW(unowned.begin(), std::bad_weak_ptr);
}

TEST_F(DataStoreProxyTest, AnOpenTransactionIsRolledBackOnce)
{
    caller.answer([](const std::string& operation, const Variant&) -> Variant {
        // Commit is refused, to check what a failed commit leaves open.
        if (operation == "commit")
            throw GenericException("DataStore: unknown transaction");
        return operation == "begin" ? Variant(9) : Variant();
    });
    {
        Proxy::DataStore::Transaction tx = proxy->begin();
        // A commit the host refuses keeps the transaction active, so it can still be rolled back.
        EXPECT_EQ(messageOf([&] { tx.commit(); }), "DataStore: unknown transaction");
        EXPECT_TRUE(tx.active());
        // Moving hands over the open transaction. Only one rollback is recorded at scope end, so
        // the moved-from object sends nothing.
        Proxy::DataStore::Transaction moved = std::move(tx);
    }
    EXPECT_EQ(caller.take(),
              (Strings{"DataStore.begin {}", R"(DataStore.commit {"tx":9})", R"(DataStore.rollback {"tx":9})"}));
}

TEST_F(DataStoreProxyTest, BatchTextMustBeOneObject)
{
    caller.answer(
        [](const std::string& operation, const Variant&) { return operation == "begin" ? Variant(2) : Variant(); });
    Proxy::DataStore::Transaction tx = proxy->begin();
    // Drops the begin record so the next take holds only what the batch texts produced.
    caller.take();
    // Text after the object is refused, not dropped: it could only be a mistake or an attempt to
    // add members to the call itself.
    for (const char* text : {"", "[]", R"("a")", "{bad", R"({"a":"1"},"tx":1})", R"({"a":"1"} x)", R"({"a":"1"}{})"}) {
        SCOPED_TRACE(text);
        // Each text is refused before any call is made, as the empty take below confirms.
        EXPECT_THROW(tx.setKeyBatch(text), ArgumentException);
    }
    EXPECT_EQ(caller.take(), Strings{});
    // White space around the object is no text.
    tx.setKeyBatch(" {\"a\":\"1\"}\r\n\t ");
    EXPECT_EQ(caller.take(), (Strings{R"(DataStore.setKeyBatch {"tx":2,"keyValuePairs":{"a":"1"}})"}));
    // Ends the transaction explicitly with a rollback.
    tx.rollback();
}

// The callbacks service named "P" gets the reference "Callbacks_P". The proxy registers each
// handler there and tells the host to call it.
struct EventsProxyTest : ::testing::Test {
    /// Delivers an event to the callback as the host would.
    std::string deliver(int64_t callbackId, const std::string& event)
    {
        // Builds the runCallback params the host would send, with the payload under "event" and
        // the id under params.callbackId.
        const Variant reply = callbacks->call("runCallback", R"({"event":)" + event + R"(,"params":{"callbackId":)" +
                                                                 std::to_string(callbackId) + "}}");
        // A string reply is returned as its text, and any other reply is serialized to JSON.
        return reply.isString() ? std::string(reply.string()) : reply.toJson();
    }

    RecordingCaller caller;
    std::shared_ptr<CallbacksService> callbacks = std::make_shared<CallbacksService>("P");
    std::shared_ptr<Proxy::Events::PlatformEvents> proxy =
        std::make_shared<Proxy::Events::PlatformEvents>(caller, callbacks);
};

TEST_F(EventsProxyTest, TypedAndPlainHandlersReceiveTheirEvents)
{
    // Every attach is answered with connection id 7.
    caller.answer([](const std::string&, const Variant&) { return Json::parse(R"({"connectionID":7})"); });
    std::vector<std::string> seen;
    // Each on registers a local callback and then sends attachEventHandler. The handler points at
    // Callbacks_P.runCallback with the new id, and ids count 1, 2, 3 in registration order.
    auto state = proxy->on<Proxy::Events::PlatformStateChanged>(
        "platform.stateChanged", [&](const Proxy::Events::PlatformStateChanged& e) {
            seen.push_back(e.isBeforeStopping() ? "before stopping" : "started");
        });
    auto changed = proxy->on<Proxy::Events::PlatformDatastoreChanged>(
        "DataStore.change", [&](const Proxy::Events::PlatformDatastoreChanged& e) {
            seen.push_back("keys " + std::to_string(e.affectedKeys.size()));
        });
    auto plain =
        proxy->on<Proxy::Events::Event>("job.done", [&](const Proxy::Events::Event& e) { seen.push_back(e.toJson()); });
    EXPECT_EQ(
        caller.take(),
        (Strings{
            R"(PlatformEvents.attachEventHandler {"eventName":"platform.stateChanged","handler":{"service":"Callbacks_P","operation":"runCallback","params":{"callbackId":1}}})",
            R"(PlatformEvents.attachEventHandler {"eventName":"DataStore.change","handler":{"service":"Callbacks_P","operation":"runCallback","params":{"callbackId":2}}})",
            R"(PlatformEvents.attachEventHandler {"eventName":"job.done","handler":{"service":"Callbacks_P","operation":"runCallback","params":{"callbackId":3}}})"}));
    // State 1 reads as before stopping, and a handler's reply is an empty object under result 0.
    EXPECT_EQ(deliver(1, R"({"state":1})"), R"({"result":0,"data":{}})");
    // The duplicate key "a" collapses, so the handler sees 2 keys rather than 3.
    deliver(2, R"({"affectedKeys":["a","b","a"]})");
    // A plain Event handler gets the payload as it came, and toJson gives it back unchanged.
    deliver(3, R"({"id":[1,2]})");
    EXPECT_EQ(seen, (Strings{"before stopping", "keys 2", R"({"id":[1,2]})"}));

    // Detach sends the id back as text and drops the local callback.
    state = {};
    EXPECT_EQ(caller.take(), (Strings{R"(PlatformEvents.detachEventHandler {"connectionID":"7"})"}));
    // After the detach, delivering to callback 1 fails because the local callback was removed.
    EXPECT_NE(messageOf([&] { deliver(1, "{}"); }).find("Callback not found"), std::string::npos);

    // Raise sends the payload under "event", with Started written as state 0.
    proxy->raise(Proxy::Events::PlatformStateChanged(Proxy::Events::PlatformStateChanged::Started));
    EXPECT_EQ(caller.take(),
              (Strings{R"(PlatformEvents.raiseEvent {"eventName":"platform.stateChanged","event":{"state":0}})"}));
}

TEST_F(EventsProxyTest, FailuresLeaveNoCallbackBehind)
{
    // Without a callbacks service nothing is sent.
    const auto bare = std::make_shared<Proxy::Events::PlatformEvents>(caller, nullptr);
    // A proxy without a callbacks service refuses on before anything is sent.
    EXPECT_EQ(messageOf([&] { bare->on<Proxy::Events::Event>("e", [](const Proxy::Events::Event&) {}); }),
              "EventsProxy: Callbacks service is not set");
    EXPECT_TRUE(caller.take().empty());

    // A refused attach, and an answer without an id, remove the callback they registered.
    for (const char* reply : {"throw", "{}"}) {
        SCOPED_TRACE(reply);
        // The first reply throws and the second lacks a connectionID. Either way on must fail.
        caller.answer([reply](const std::string&, const Variant&) -> Variant {
            if (std::string(reply) == "throw")
                throw GenericException("refused");
            return Json::parse(reply);
        });
        // messageOf gives "no exception" when nothing is thrown, so this checks that each attempt
        // fails.
        EXPECT_NE(messageOf([&] { proxy->on<Proxy::Events::Event>("e", [](const Proxy::Events::Event&) {}); }),
                  "no exception");
    }
    // Callbacks 1 and 2, registered by the two failed attempts, are gone.
    EXPECT_NE(messageOf([&] { deliver(1, "{}"); }).find("Callback not found"), std::string::npos);
    EXPECT_NE(messageOf([&] { deliver(2, "{}"); }).find("Callback not found"), std::string::npos);

    // A detach the host refuses still drops the local callback.
    caller.answer([](const std::string&, const Variant&) { return Json::parse(R"({"connectionID":4})"); });
    // This third registration gets callback id 3.
    auto connection = proxy->on<Proxy::Events::Event>("e", [](const Proxy::Events::Event&) {});
    caller.answer([](const std::string&, const Variant&) -> Variant { throw GenericException("gone"); });
    // The host refuses the detach. The reset still does not throw, and callback 3 is removed
    // locally.
    connection.reset();
    EXPECT_NE(messageOf([&] { deliver(3, "{}"); }).find("Callback not found"), std::string::npos);
}

TEST_F(EventsProxyTest, OperationHandlersAndAProxyGoneFirst)
{
    // A text connection id is kept as sent and returned in the same form on detach.
    caller.answer([](const std::string&, const Variant&) { return Json::parse(R"({"connectionID":"c1"})"); });
    // Added straight to the callbacks service. Its delivery at the end shows that the proxy's
    // teardown did not touch other callbacks.
    const int64_t unrelated = callbacks->add([](const Variant&) { return std::string("{}"); });
    {
        // An operation without params is written with null params, so the document parses.
        auto connection = proxy->on("job.done", Operation{"Mailer", "onJob", ""});
        // A local handler that is still connected when the proxy is reset.
        auto local = proxy->on<Proxy::Events::Event>("job.done", [](const Proxy::Events::Event&) {});
        // Discards the two attach records so that only the detach remains to compare.
        caller.take();
        connection.reset();
        EXPECT_EQ(caller.take(), (Strings{R"(PlatformEvents.detachEventHandler {"connectionID":"c1"})"}));
        // The proxy goes first: the host's handler stays, nothing is sent, the callback table is not touched.
        proxy.reset();
    }
    // Destroying the remaining connection after the proxy is gone sends nothing to the host.
    EXPECT_TRUE(caller.take().empty());
    EXPECT_EQ(deliver(unrelated, "{}"), R"({"result":0,"data":{}})");
}

TEST(PlatformEventTypesTest, PayloadsReadAndWrite)
{
    // Reading maps state 1 to before stopping and state 0 to started.
    EXPECT_TRUE(Proxy::Events::PlatformStateChanged(Json::parse(R"({"state":1})")).isBeforeStopping());
    EXPECT_TRUE(Proxy::Events::PlatformStateChanged(Json::parse(R"({"state":0})")).isStarted());
    EXPECT_EQ(
        Proxy::Events::PlatformDatastoreChanged(Json::parse(R"({"affectedKeys":["a","b","a"]})")).affectedKeys.size(),
        2u);
    // A null key list reads as an empty set, not as an error.
    EXPECT_TRUE(Proxy::Events::PlatformDatastoreChanged(Json::parse(R"({"affectedKeys":null})")).affectedKeys.empty());
    // Writing puts the set of keys into an array, and an empty set gives [].
    EXPECT_EQ(Proxy::Events::PlatformDatastoreChanged(std::unordered_set<std::string>{"k"}).toJson(),
              R"({"affectedKeys":["k"]})");
    EXPECT_EQ(Proxy::Events::PlatformDatastoreChanged(std::unordered_set<std::string>{}).toJson(),
              R"({"affectedKeys":[]})");
    // Another form is refused, saying the event, its form, where and what came.
    EXPECT_EQ(messageOf([] { Proxy::Events::PlatformDatastoreChanged(Json::parse(R"({"affectedKeys":["a",2]})")); }),
              "Event payload has not the form of the event | event=DataStore.change | "
              R"(form={"affectedKeys":[text, ...]} | at=event.affectedKeys[1] | got=the number 2)");
    // A text in place of the array is refused, and so is a missing key.
    EXPECT_THROW(Proxy::Events::PlatformDatastoreChanged(Json::parse(R"({"affectedKeys":"a"})")),
                 InvalidOperationException);
    EXPECT_THROW(Proxy::Events::PlatformDatastoreChanged(Json::parse("{}")), InvalidOperationException);
    // 4294967297 is 2^32 + 1 and would become the valid state 1 if truncated to 32 bits. It is
    // refused instead and reported as it came.
    EXPECT_EQ(messageOf([] { Proxy::Events::PlatformStateChanged(Json::parse(R"({"state":4294967297})")); }),
              "Event payload has not the form of the event | event=platform.stateChanged | "
              R"(form={"state":0 or 1} | at=event.state | got=the number 4294967297)");
    // A missing state, a non-object payload, a bool, a text and the out-of-range value 2 are all
    // refused.
    for (const char* payload : {"{}", "true", R"({"state":true})", R"({"state":"1"})", R"({"state":2})"}) {
        SCOPED_TRACE(payload);
        EXPECT_THROW(Proxy::Events::PlatformStateChanged(Json::parse(payload)), InvalidOperationException);
    }
}

TEST_F(EventsProxyTest, ATypedHandlerGetsItsEventOrIsNotCalled)
{
    caller.answer([](const std::string&, const Variant&) { return Json::parse(R"({"connectionID":7})"); });
    // A type derived from Vorn::Events::Event that the proxy has no way to build from a payload.
    struct Own : Vorn::Events::Event {};
    int calls = 0;
    // The platform's event in another form, and a type the proxy cannot build: the delivery fails,
    // the handler is not called.
    auto state = proxy->on<Proxy::Events::PlatformStateChanged>(
        "platform.stateChanged", [&](const Proxy::Events::PlatformStateChanged&) { ++calls; });
    auto own = proxy->on<Own>("own.event", [&](const Own&) { ++calls; });
    // A payload of the wrong form fails inside delivery, naming the event and its form.
    EXPECT_NE(messageOf([&] { deliver(1, "true"); }).find("event=platform.stateChanged | form="), std::string::npos);
    // Delivery to a handler of an unbuildable type fails with "Invalid event type".
    EXPECT_NE(messageOf([&] { deliver(2, "{}"); }).find("Invalid event type | event=own.event"), std::string::npos);
    EXPECT_EQ(calls, 0);
}

TEST_F(EventsProxyTest, ADeliveryWithoutItsEventOrInAnotherFormIsTheDeliverersMistake)
{
    caller.answer([](const std::string&, const Variant&) { return Json::parse(R"({"connectionID":7})"); });
    int calls = 0;
    auto state = proxy->on<Proxy::Events::PlatformStateChanged>(
        "platform.stateChanged", [&](const Proxy::Events::PlatformStateChanged&) { ++calls; });
    auto plain = proxy->on<Proxy::Events::Event>("job.done", [&](const Proxy::Events::Event&) { ++calls; });
    // Expected texts are the error reference, a colon and the message, matching what outcomeOf
    // reports. A success is reported as "ok".
    const std::string missing = "invalidOperation: Missing parameter | parameter=event | expected=the event's payload";
    const std::string stateForm = "invalidOperation: Event payload has not the form of the event | "
                                  R"(event=platform.stateChanged | form={"state":0 or 1} | at=event)";
    struct Case {
        const char* params;
        std::string outcome;
    };
    for (const Case& c : {
             // A missing event is refused for the typed handler and for the plain handler alike.
             Case{R"({"params":{"callbackId":1}})", missing},
             {R"({"params":{"callbackId":2}})", missing},
             {R"({"event":7,"params":{"callbackId":1}})", stateForm + " | got=the number 7"},
             {R"({"event":{"state":"1"},"params":{"callbackId":1}})", stateForm + ".state | got=a text"},
             {R"({"event":7,"params":{"callbackId":99}})", "invalidOperation: Callbacks_P: Callback not found | id=99"},
             // Null is a payload an event of no type of its own takes as it came.
             {R"({"event":null,"params":{"callbackId":2}})", "ok"},
         }) {
        SCOPED_TRACE(c.params);
        // Every case goes through the callbacks service just as a host delivery would.
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { callbacks->call("runCallback", c.params); }), c.outcome);
    }
    // Only the null payload to the plain handler reached a handler.
    EXPECT_EQ(calls, 1);
    // Each error names the call it answers.
    try {
        // The ServiceException carries result 1359 and errRef invalidOperation, and it names the
        // service and operation it answers.
        callbacks->call("runCallback", R"({"params":{"callbackId":1}})");
        FAIL() << "no exception";
    } catch (const Vorn::Platform::ServiceException& error) {
        EXPECT_EQ(error.toJson(), R"({"result":1359,"errMsg":"Missing parameter | parameter=event | expected=the )"
                                  R"(event's payload","errRef":"invalidOperation","data":null,"service":"Callbacks_P",)"
                                  R"("operation":"runCallback"})");
    }
}

TEST(PluginLocatorTest, MessagesProxyIsMadeOnFirstUseAndShared)
{
    auto plugin = std::make_shared<Plugin>();
    ServiceLocator& locator = plugin->serviceLocator();
    // The locator builds the messaging proxy on the first get and returns the same instance after
    // that.
    const auto messages = locator.get<Proxy::Messaging::Broker::Proxy>();
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(locator.get<Proxy::Messaging::Broker::Proxy>(), messages);
}

TEST(PluginLocatorTest, PlatformProxiesAreMadeOnFirstUseAndShared)
{
    auto plugin = std::make_shared<Plugin>();
    ServiceLocator& locator = plugin->serviceLocator();
    const auto dataStore = locator.get<Proxy::DataStore::Proxy>();
    EXPECT_EQ(locator.get<Proxy::DataStore::Proxy>(), dataStore);
    // The locator's proxies use the references "DataStore" and "PlatformEvents". The events proxy
    // is bound to the plug-in's own callbacks service.
    EXPECT_EQ(dataStore->reference(), "DataStore");
    const auto events = locator.get<Proxy::Events::PlatformEvents>();
    EXPECT_EQ(events->reference(), "PlatformEvents");
    EXPECT_EQ(events->callbacks(), plugin->callbacks());
    // The plug-in's log is the platform-log proxy, built on the same proxies.
    EXPECT_EQ(locator.get<Log::ILog>(), locator.get<Proxy::PlatformLog>());
}

struct PlatformLogProxyTest : ::testing::Test {
    PlatformLogProxyTest()
    {
        // getKey returns the stored text, null when it is empty, and throws when it is
        // "unreachable". Attach returns connection 1, and each begin returns a new id counting
        // from 1.
        caller.answer([this](const std::string& operation, const Variant&) -> Variant {
            if (operation == "getKey") {
                if (stored == "unreachable")
                    throw GenericException("store is down");
                return stored.empty() ? Variant() : Variant(stored);
            }
            if (operation == "attachEventHandler")
                return Json::parse(R"({"connectionID":1})");
            if (operation == "begin")
                return Variant(static_cast<int64_t>(++transactions));
            return Variant();
        });
    }
    // The starting stored value of the minimal level, read on first use.
    std::string stored = "2";
    int transactions = 0;
    RecordingCaller caller;
    std::shared_ptr<CallbacksService> callbacks = std::make_shared<CallbacksService>("P");
    // The log proxy is built from a plain service proxy for PlatformLog and from DataStore and
    // events proxies that share one caller.
    std::shared_ptr<Proxy::PlatformLog> log =
        std::make_shared<Proxy::PlatformLog>(std::make_shared<ServiceProxy>(caller, "PlatformLog"),
                                             std::make_shared<Proxy::DataStore::Proxy>(caller, "DataStore"),
                                             std::make_shared<Proxy::Events::PlatformEvents>(caller, callbacks));
};

TEST_F(PlatformLogProxyTest, SendsEveryRecordAndFollowsTheLevelSetting)
{
    // Before the first record the level has not been read, so even Trace passes.
    EXPECT_TRUE(log->levelEnabled(Log::Level::Trace));
    // The first record attaches a DataStore.change handler and reads the level in its own
    // transaction. The Debug record is still sent even though the level read says Error.
    log->log(Log::Level::Debug, "first", "", Log::DataType::None, nullptr, 3);
    EXPECT_EQ(
        caller.take(),
        (Strings{
            R"(PlatformEvents.attachEventHandler {"eventName":"DataStore.change","handler":{"service":"Callbacks_P","operation":"runCallback","params":{"callbackId":1}}})",
            "DataStore.begin {}", R"(DataStore.getKey {"key":"services.PlatformLog.minimalLevel","tx":1})",
            R"(DataStore.commit {"tx":1})",
            R"(PlatformLog.log {"level":4,"message":"first","data":"","dataType":0,"filename":"","line":3,"context":"","subsystem":0})"}));
    // The stored "2" reads as Error, so Warning is off and Critical is on.
    EXPECT_FALSE(log->levelEnabled(Log::Level::Warning));
    EXPECT_TRUE(log->levelEnabled(Log::Level::Critical));
    {
        // Records written inside this scope carry the context text and the subsystem number.
        Log::ThreadContext context("job 7", 2000);
        log->error("second", "{}", Log::DataType::Json, "p.cpp", 9);
    }
    EXPECT_EQ(
        caller.take(),
        (Strings{
            R"(PlatformLog.log {"level":2,"message":"second","data":"{}","dataType":3,"filename":"p.cpp","line":9,"context":"job 7","subsystem":2000})"}));

    struct Case {
        const char* keys;
        const char* stored;
        bool reads;
        Log::Level minimal;
    };
    // A change to another key reads nothing and keeps Error. "5" and "9" both give Trace, and an
    // empty stored value gives Notice.
    const Case cases[] = {
        {R"(["services.PlatformLog.other"])", "5", false, Log::Level::Error},
        {R"(["services.PlatformLog.minimalLevel"])", "5", true, Log::Level::Trace},
        {R"(["services.PlatformLog.minimalLevel"])", "9", true, Log::Level::Trace},
        {R"(["services.PlatformLog.minimalLevel"])", "", true, Log::Level::Notice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " " + c.stored);
        stored = c.stored;
        // Delivered to callback 1, the DataStore.change handler attached on first use.
        callbacks->call("runCallback",
                        std::string(R"({"event":{"affectedKeys":)") + c.keys + R"(},"params":{"callbackId":1}})");
        // A change is read inside a transaction of its own, committed at once.
        const std::string tx = std::to_string(transactions);
        // The id is the transactions count after the read, since each read begins exactly one
        // transaction.
        EXPECT_EQ(caller.take(),
                  c.reads ? (Strings{"DataStore.begin {}",
                                     R"(DataStore.getKey {"key":"services.PlatformLog.minimalLevel","tx":)" + tx + "}",
                                     R"(DataStore.commit {"tx":)" + tx + "}"})
                          : Strings{});
        EXPECT_TRUE(log->levelEnabled(c.minimal));
        // Trace is enabled only when the minimal level is Trace.
        EXPECT_EQ(log->levelEnabled(Log::Level::Trace), c.minimal == Log::Level::Trace);
    }
}

TEST_F(PlatformLogProxyTest, AnUnreachableStoreLosesNoRecords)
{
    stored = "unreachable";
    log->info("one");
    log->info("two");
    const Strings calls = caller.take();
    // Both records are still sent even though every level read fails.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("PlatformLog.log", 0) == 0; }),
              2);
    // When the read fails, every level stays enabled.
    EXPECT_TRUE(log->levelEnabled(Log::Level::Trace));
    // The failed read does not leave its transaction open on the host.
    EXPECT_NE(std::find(calls.begin(), calls.end(), R"(DataStore.rollback {"tx":1})"), calls.end());
    // The service failing loses the record, never the caller.
    caller.answer([](const std::string&, const Variant&) -> Variant { throw GenericException("down"); });
    EXPECT_EQ(messageOf([&] { log->info("three"); }), "no exception");
}

TEST(SmallProxiesTest, SampleBatchNamesReadLikeStoiAndEachErrorHasItsType)
{
    RecordingCaller caller;
    std::string reply;
    caller.answer([&](const std::string&, const Variant&) -> Variant { return Json::parse(reply); });
    Proxy::ResourceMonitoring::Proxy monitor(caller, "ResourceMonitor");
    // Builds a sample reply with the given cpu and process series. The other groups are empty.
    const auto batchOf = [](const std::string& cpu, const std::string& processes) {
        return R"({"timestamps":["2026-01-02 03:04:05"],"cpuSamples":)" + cpu +
               R"(,"memorySamples":{},"diskSamples":{},"processSamples":)" + processes +
               R"(,"processGroupSamples":{}})";
    };

    // A name is read as far as it is a decimal number; two names of one value: the later replaces.
    reply = batchOf(R"({" 0":[1],"0x":[2]})", R"({"php":{"3abc":[4],"+1":[5,6]}})");
    // stoi skips the leading space, so " 0" gives 0 and "0x" also gives 0. The later "0x" entry
    // replaces it, so load holds [2]. "3abc" gives 3, which is workingSetMiB, and "+1" gives 1.
    const auto batch = monitor.nextSampleBatch(1);
    ASSERT_EQ(batch.timestamps.size(), 1U);
    EXPECT_EQ(batch.cpuSamples.at(System::Resources::LoadSeries::load), std::vector<int32_t>{2});
    EXPECT_EQ(batch.processSamples.at("php").at(System::Resources::ProcessSeries::workingSetMiB),
              std::vector<int32_t>{4});
    EXPECT_EQ(batch.processSamples.at("php").at(static_cast<System::Resources::ProcessSeries>(1)),
              (std::vector<int32_t>{5, 6}));

    struct Case {
        std::string reply;
        std::string error; // the exception's kind, then its text
    };
    // "cpu" and "" are not numbers. 4294967296 and -2147483649 lie outside int. 1, 12 and -1 are
    // outside their series enums. Non-array values cannot be iterated, and a reply without
    // diskSamples is refused.
    const Case cases[] = {
        {batchOf(R"({"cpu":[1]})", "{}"), "invalid_argument: invalid stoi argument"},
        {batchOf(R"({"":[1]})", "{}"), "invalid_argument: invalid stoi argument"},
        {batchOf("{}", R"({"php":{"4294967296":[1]}})"), "out_of_range: stoi argument out of range"},
        {batchOf("{}", R"({"php":{"-2147483649x":[1]}})"), "out_of_range: stoi argument out of range"},
        {batchOf(R"({"1":[1]})", "{}"),
         "InvalidOperationException: Can not cast integer value to enum. Value outside of range. | value=1"},
        {batchOf(R"({"12abc":[1]})", "{}"),
         "InvalidOperationException: Can not cast integer value to enum. Value outside of range. | value=12"},
        {batchOf("{}", R"({"php":{"-1":[1]}})"),
         "InvalidOperationException: Can not cast integer value to enum. Value outside of range. | value=-1"},
        {batchOf(R"({"0":5})", "{}"), "GenericException: Variant: You cannot iterate the type 'int32'"},
        {batchOf("7", "{}"), "GenericException: Variant: You cannot iterate the type 'int32'"},
        // An array where an object of series is expected has elements without names.
        {batchOf("[[1]]", "{}"), "invalid_argument: invalid stoi argument"},
        {R"({"timestamps":[],"cpuSamples":{},"memorySamples":{},"processSamples":{},"processGroupSamples":{}})",
         "InvalidOperationException: Variant: key not set | key=diskSamples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        reply = c.reply;
        std::string error = "no exception";
        // Each handler labels the error with its own kind. InvalidOperationException is tried
        // before GenericException, and std::exception comes last.
        try {
            monitor.nextSampleBatch(1);
        } catch (const std::invalid_argument& e) {
            error = std::string("invalid_argument: ") + e.what();
        } catch (const std::out_of_range& e) {
            error = std::string("out_of_range: ") + e.what();
        } catch (const InvalidOperationException& e) {
            error = std::string("InvalidOperationException: ") + e.what();
        } catch (const GenericException& e) {
            error = std::string("GenericException: ") + e.what();
        } catch (const std::exception& e) {
            error = std::string("other: ") + e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

TEST(SmallProxiesTest, PluginsMonitorAndMailCalls)
{
    RecordingCaller caller;
    std::string batch = R"({"timestamps":[],"cpuSamples":{"0":[5]},"memorySamples":{},"diskSamples":{},)"
                        R"("processSamples":{"php":{"3":[12]}},"processGroupSamples":{}})";
    caller.answer([&](const std::string& operation, const Variant& params) -> Variant {
        if (operation == "pluginPath")
            return params == Variant("mail") ? Variant("/opt/plugins/libplugin_mail.so") : Variant();
        if (operation == "createMonitor")
            return 7;
        if (operation == "nextSampleBatch")
            return Json::parse(batch);
        return Variant();
    });
    Proxy::Plugins::Proxy plugins(caller, "Plugins");
    EXPECT_EQ(plugins.pluginPath("mail"), "/opt/plugins/libplugin_mail.so");
    EXPECT_EQ(plugins.pluginPath("none"), std::nullopt);

    Proxy::ResourceMonitoring::Proxy monitor(caller, "ResourceMonitor");
    Proxy::ResourceMonitoring::Config config;
    config.queue = "default";
    config.sampleGatheringPeriod = 2;
    config.monitorConfig.monitorDisks = false;
    config.monitorConfig.processes = {"php"};
    // The recorded config shows monitorCPU and monitorMemory left true by default and
    // processGroups written as an empty list.
    EXPECT_EQ(monitor.createMonitor(config), 7);
    // nextSampleBatch sends only the count as params.
    const auto samples = monitor.nextSampleBatch(3);
    EXPECT_EQ(samples.processSamples.at("php").at(System::Resources::ProcessSeries::workingSetMiB),
              std::vector<int32_t>{12});
    batch =
        R"({"timestamps":[],"cpuSamples":{"3":[5]},"memorySamples":{},"diskSamples":{},"processSamples":{},"processGroupSamples":{}})";
    // The cpu series "3" is outside the enum, so this second batch fails after its reply arrives.
    EXPECT_NE(messageOf([&] { monitor.nextSampleBatch(3); }).find("Can not cast integer value to enum"),
              std::string::npos);

    Proxy::SendEmailProxy mail(caller, "Mailer");
    // Each attachment is one string: the path alone, or the path, "=" and the name when there is one.
    mail.send("a@example.org", "Report", "Attached.",
              {{"/tmp/a.pdf", std::nullopt}, {"/tmp/c.pdf", ""}, {"/tmp/r7.pdf", "Report \"July\".pdf"}});
    // An empty attachment list is sent as [].
    mail.send("a@example.org", "Hi", "", {});
    // sendQueue sends an empty object as params.
    mail.sendQueue();
    // Every call is recorded in order, including the failed nextSampleBatch. In the attachment
    // strings the empty name keeps its "=", and the name's quotes are escaped.
    EXPECT_EQ(
        caller.take(),
        (Strings{
            R"(Plugins.pluginPath "mail")", R"(Plugins.pluginPath "none")",
            R"(ResourceMonitor.createMonitor {"queue":"default","sampleGatheringPeriod":2,"monitorConfig":{"monitorCPU":true,"monitorMemory":true,"monitorDisks":false,"processes":["php"],"processGroups":[]}})",
            "ResourceMonitor.nextSampleBatch 3", "ResourceMonitor.nextSampleBatch 3",
            R"(Mailer.send {"to":"a@example.org","subject":"Report","body":"Attached.","attachments":["/tmp/a.pdf","/tmp/c.pdf=","/tmp/r7.pdf=Report \"July\".pdf"]})",
            R"(Mailer.send {"to":"a@example.org","subject":"Hi","body":"","attachments":[]})", "Mailer.sendQueue {}"}));
}

} // namespace
