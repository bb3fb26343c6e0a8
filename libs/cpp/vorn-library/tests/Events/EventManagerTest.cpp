/*
 * Tests Vorn::Events::Manager through its IManager interface. The cases cover handler order with
 * Front and Back, delivery on the raising thread before raise returns, and detaching when a
 * Connection is destroyed or reset. They also cover type checks on typed handlers and the logging
 * of handler exceptions and raised events, with secrets masked. Further cases check how long a
 * name's signal lives, nested raises, the one JSON write shared by a raise's handlers, and clear.
 * The fixture gives each test a Manager that logs to a CaptureLog, whose getAndClear returns and
 * empties what was logged.
 */
#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <Vorn/Events/Manager.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using Vorn::Events::Connection;
using Vorn::Events::Event;
using Vorn::Events::IManager;

namespace {

struct Named : Event {
    // Passes std::nullopt to Event, which RaiseLogsAtEventLevelOnly shows keeps a raise of it out
    // of the log.
    explicit Named(std::string text) : Event(std::nullopt), text(std::move(text)) {}
    std::string text;
};

struct Fixture : ::testing::Test {
    std::shared_ptr<Vorn::Test::CaptureLog> log = std::make_shared<Vorn::Test::CaptureLog>();
    // Members are built in declaration order, so log exists before the Manager takes it and events
    // before bus refers to it.
    Vorn::Events::Manager events{log};
    IManager& bus = events;
};

} // namespace

using EventManagerTest = Fixture;

// Each Front handler goes ahead of all earlier ones and each Back handler after them, with
// Position(7) also going to the front: c, d and then x give x d c, then a and b follow, making
// "xdcab".
TEST_F(EventManagerTest, FrontAndBackOrder)
{
    std::string order;
    Connection a = bus.on<Event>(
        "e", [&](const Event&) { order += "a"; }, IManager::Back);
    Connection b = bus.on<Event>(
        "e", [&](const Event&) { order += "b"; }, IManager::Back);
    Connection c = bus.on<Event>(
        "e", [&](const Event&) { order += "c"; }, IManager::Front);
    Connection d = bus.on<Event>(
        "e", [&](const Event&) { order += "d"; }, IManager::Front);
    Connection x = bus.on<Event>(
        "e", [&](const Event&) { order += "x"; }, IManager::Position(7)); // acts as Front
    bus.raise("e", Event());
    EXPECT_EQ(order, "xdcab");
}

TEST_F(EventManagerTest, TypedRaiseRunsOnRaisingThreadAndDestroyedConnectionDetaches)
{
    std::vector<std::string> seen;
    // eventName gives the name that a raise of a Named without an explicit name is delivered
    // under.
    const std::string name = Vorn::Events::eventName<Named>();
    Connection keep = bus.on<Named>(name, [&](const Named& e) { seen.push_back("keep:" + e.text); });
    {
        // gone is destroyed at the closing brace, so the second raise reaches only keep.
        Connection gone = bus.on<Named>(name, [&](const Named& e) { seen.push_back("gone:" + e.text); });
        bus.raise(Named("1"));
    }
    bus.raise(Named("2"));
    EXPECT_EQ(seen, (std::vector<std::string>{"keep:1", "gone:1", "keep:2"}));

    // Delivered on the raising thread, before raise returns.
    std::thread::id handledOn;
    Connection where = bus.on<Named>("where", [&](const Named&) { handledOn = std::this_thread::get_id(); });
    std::thread::id raisedOn;
    bool handledBeforeReturn = false;
    std::thread raiser([&] {
        raisedOn = std::this_thread::get_id();
        bus.raise("where", Named("3"));
        // Computed on the raising thread after raise returns, so it is true only if the handler
        // already ran there.
        handledBeforeReturn = handledOn == raisedOn;
    });
    raiser.join();
    EXPECT_TRUE(handledBeforeReturn);
}

TEST_F(EventManagerTest, ATypedHandlerIsNeverHandedAnEventOfAnotherType)
{
    // Anyone may raise anything under any name: a handler of Named gets only a Named (or one
    // derived from it); another event fails as its exception, and the bus goes on.
    struct Louder : Named {
        Louder() : Named("louder") {}
    };
    std::vector<std::string> seen;
    Connection typed = bus.on<Named>("n", [&](const Named& e) { seen.push_back("named:" + e.text); });
    Connection plain = bus.on<Event>("n", [&](const Event&) { seen.push_back("event"); });
    // Drops what earlier lines logged, so the search below sees only this raise.
    log->getAndClear();
    // A plain Event reaches the Named handler, which throws "Invalid event type"; the failure is
    // logged and the plain handler still runs. A Louder, derived from Named, reaches both
    // handlers.
    bus.raise("n", Event(std::nullopt));
    EXPECT_EQ(seen, (std::vector<std::string>{"event"}));
    EXPECT_NE(
        log->getAndClear().find("Event handler threw an exception | event=n | error=Invalid event type | event=n"),
        std::string::npos);
    seen.clear();
    bus.raise("n", Louder());
    EXPECT_EQ(seen, (std::vector<std::string>{"named:louder", "event"}));
}

TEST_F(EventManagerTest, StdExceptionIsLoggedAndNextHandlerRuns)
{
    int after = 0;
    Connection a = bus.on<Event>("boom", [](const Event&) { throw std::runtime_error("x"); });
    Connection b = bus.on<Event>("boom", [&](const Event&) { ++after; });
    // A handler that throws something other than a std::exception is not logged; the int leaves
    // raise.
    Connection c = bus.on<Event>("other", [](const Event&) { throw 42; });
    log->getAndClear();
    bus.raise("boom", Event(std::nullopt));
    EXPECT_EQ(after, 1);
    EXPECT_NE(log->getAndClear().find("Event handler threw an exception | event=boom | error=x"), std::string::npos);
    EXPECT_THROW(bus.raise("other", Event(std::nullopt)), int);
}

TEST(EventManagerFileTest, AHandlersFailureNamesTheLibrarysFileInItsShortForm)
{
    // Keeps only the file and line of the latest log call as "file(line)".
    struct FileLog : Vorn::Log::ILog {
        void log(Vorn::Log::Level, const std::string&, const std::string&, Vorn::Log::DataType, const char* file,
                 int line) override
        {
            where = std::string(file) + "(" + std::to_string(line) + ")";
        }
        std::string where;
    };
    const auto log = std::make_shared<FileLog>();
    Vorn::Events::Manager events(log);
    IManager& bus = events;
    Connection a = bus.on<Event>("boom", [](const Event&) { throw std::runtime_error("x"); });
    bus.raise("boom", Event(std::nullopt));
    // regex_match must cover the whole string, so the logged file has to be exactly
    // /Vorn/Events/Manager.cpp followed by a positive line number in brackets.
    EXPECT_TRUE(std::regex_match(log->where, std::regex(R"(/Vorn/Events/Manager\.cpp\([1-9][0-9]*\))"))) << log->where;
}

TEST_F(EventManagerTest, RaiseLogsAtEventLevelOnly)
{
    // A default-built Event is logged with its name and its JSON "{}"; an Event built with
    // std::nullopt logs nothing.
    bus.raise("nobody.listens", Event());
    const std::string logged = log->getAndClear();
    EXPECT_NE(logged.find("Event raised | name=nobody.listens"), std::string::npos);
    EXPECT_NE(logged.find("{}"), std::string::npos);
    bus.raise("quiet", Event(std::nullopt));
    EXPECT_EQ(log->getAndClear(), "");
}

TEST_F(EventManagerTest, LoggedEventsHaveTheirSecretsMasked)
{
    struct Login : Event {
        std::string toJson() const override { return R"({"user":"bob","password":"s3cret"})"; }
    };
    // The logged JSON has the password value replaced by "****".
    bus.raise("login", Login());
    const std::string logged = log->getAndClear();
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
    EXPECT_NE(logged.find(R"("password":"****")"), std::string::npos) << logged;
}

TEST_F(EventManagerTest, SignalOfANameGoesWithItsLastHandler)
{
    // Raising names with no handlers creates no signal. A signal exists while its name has a
    // handler and goes with the last one.
    for (int i = 0; i < 100; ++i)
        bus.raise("name." + std::to_string(i), Event(std::nullopt));
    EXPECT_EQ(events.signalCount(), 0u);

    Connection a = bus.on<Event>("n", [](const Event&) {});
    Connection b = bus.on<Event>("n", [](const Event&) {});
    EXPECT_EQ(events.signalCount(), 1u);
    a.reset();
    EXPECT_EQ(events.signalCount(), 1u);
    b.reset();
    EXPECT_EQ(events.signalCount(), 0u);
}

TEST_F(EventManagerTest, HandlerMayDisconnectItselfAndRaiseAgain)
{
    int calls = 0;
    int nested = 0;
    Connection self;
    Connection inner = bus.on<Event>("inner", [&](const Event&) { ++nested; });
    // self is assigned after on returns; the handler raises a nested event, then resets its own
    // connection while it runs, so the second outer raise finds no handler and nested stays at 1.
    self = bus.on<Event>("outer", [&](const Event&) {
        ++calls;
        bus.raise("inner", Event(std::nullopt));
        self.reset();
    });
    bus.raise("outer", Event(std::nullopt));
    bus.raise("outer", Event(std::nullopt));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(nested, 1);
}

TEST_F(EventManagerTest, TheHandlersOfARaiseShareOneWriteOfItsJson)
{
    /// Counts the writes of its JSON, which tells which event it is.
    struct Counted : Event {
        Counted(std::string text, int& writes) : Event(std::nullopt), text(std::move(text)), writes(writes) {}
        std::string toJson() const override
        {
            ++writes;
            return text;
        }
        std::string text;
        int& writes;
    };
    int outerWrites = 0;
    int innerWrites = 0;
    std::vector<std::string> seen;
    std::vector<Connection> handlers;
    // Three outer handlers each raise one inner event, which gives 3 inner writes against 1 outer
    // write. Each handler adds outer, inner, outer in that order, so the inner JSON sits at every
    // index i with i % 3 == 1.
    for (int i = 0; i < 3; ++i) {
        handlers.push_back(bus.on<Event>("outer", [&](const Event& event) {
            seen.push_back(*Vorn::Events::raisedJson(event));
            // A raise inside a handler writes its own event's JSON; the outer one's stays shared.
            bus.raise("inner", Counted(R"({"inner":true})", innerWrites));
            seen.push_back(*Vorn::Events::raisedJson(event));
        }));
    }
    handlers.push_back(
        bus.on<Event>("inner", [&](const Event& event) { seen.push_back(*Vorn::Events::raisedJson(event)); }));
    // outer outlives the raise, so the test can then ask for its JSON outside any raise.
    const Counted outer(R"({"outer":true})", outerWrites);
    bus.raise("outer", outer);
    EXPECT_EQ(outerWrites, 1);
    EXPECT_EQ(innerWrites, 3);
    ASSERT_EQ(seen.size(), 9u);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], i % 3 == 1 ? R"({"inner":true})" : R"({"outer":true})") << i;

    // Outside its raise the event is written anew: nothing of a past raise is kept.
    EXPECT_EQ(*Vorn::Events::raisedJson(outer), R"({"outer":true})");
    EXPECT_EQ(outerWrites, 2);
}

TEST_F(EventManagerTest, ClearDropsHandlersAndOldConnectionsStayHarmless)
{
    int calls = 0;
    Connection a = bus.on<Event>("e", [&](const Event&) { ++calls; });
    // clear drops every handler and signal; resetting a Connection made before clear has no effect
    // and the count stays 0.
    events.clear();
    bus.raise("e", Event(std::nullopt));
    EXPECT_EQ(calls, 0);
    a.reset();
    EXPECT_EQ(events.signalCount(), 0u);
}

TEST(EventNameTest, ReadableTypeName)
{
    // The name is the type's namespace-qualified name.
    EXPECT_EQ(Vorn::Events::eventName<Vorn::Events::Event>(), "Vorn::Events::Event");
}
