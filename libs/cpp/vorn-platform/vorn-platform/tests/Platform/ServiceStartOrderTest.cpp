// The "Services" step: the start order computed from the services' declarations, the start in
// that order, and the reverse stop, against scripted plug-ins.
#include "../Plugins/PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Exception.h>
#include <Vorn/Platform/Caller.h>
#include <VornPlatform/Platform/BootStepStartServices.h>
#include <VornPlatform/Platform/ServiceStartOrder.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <future>
#include <map>
#include <mutex>

namespace {

using namespace VornPlatform;
using namespace VornPlatform::Plugins::Test;
using Strings = std::vector<std::string>;

// One scripted service: what it declares and how it answers start and stop.
struct Declared {
    std::string reference;
    std::string config;       ///< the getServiceConfig data; empty: the service is not startable
    bool conditional = false; ///< declares "ConditionalStart"; canStart answers false
    // Its startService throws "cannot start".
    bool failsToStart = false;
    bool hangsOnStop = false; ///< its stopService returns only once the test releases it
};

/// A built-in plug-in and a plug-in "ext" holding the declared services; every call is recorded.
struct Bus {
    // The first plug-in takes the built-in name ServiceStartOrder expects; the second is an
    // ordinary plug-in named "ext".
    Bus(const std::vector<Declared>& builtIn, const std::vector<Declared>& ext)
    {
        add(ServiceStartOrder::builtInPluginName, builtIn);
        add("ext", ext);
    }
    ~Bus() { manager->unload(0); }

    // Builds the init reply's service list: "Startable2" when a config is given, otherwise
    // "Other", plus "ConditionalStart" when conditional. For example, C becomes
    // {"reference":"C","interfaces":["Startable2","ConditionalStart"]}.
    void add(const std::string& name, const std::vector<Declared>& services)
    {
        std::string records;
        for (const Declared& service : services) {
            // Keyed by reference alone, so a reference repeated across plug-ins keeps the last
            // one's script.
            declared[service.reference] = service;
            std::string interfaces = service.config.empty() ? R"("Other")" : R"("Startable2")";
            if (service.conditional)
                interfaces += R"(,"ConditionalStart")";
            records += std::string(records.empty() ? "" : ",") + R"({"reference":")" + service.reference +
                       R"(","interfaces":[)" + interfaces + "]}";
        }
        auto plugin = std::make_shared<ScriptedPlugin>(
            log, initReply(name, records),
            [this](const std::string& reference, const std::string& operation, const std::string& params) {
                // getServiceConfig is left out of the record, so `calls` shows only start, stop
                // and canStart traffic, as "reference.operation", e.g. "N.start (no params)" when
                // no params were passed.
                if (operation != "getServiceConfig") {
                    std::lock_guard lock(callsMutex);
                    calls.push_back(reference + "." + operation + (params.empty() ? " (no params)" : ""));
                    // Taken at call time, on the calling thread, so a test can check whose behalf
                    // a stop ran on.
                    callerOf[reference + "." + operation] = Vorn::Platform::Caller::current();
                }
                const Declared& service = declared.at(reference);
                // Recorded first and then blocked, so a hung stop still appears in `calls` before
                // it waits for `release`.
                if (operation == "stopService" && service.hangsOnStop)
                    released.wait();
                if (operation == "getServiceConfig")
                    return Vorn::Json::parse(R"({"result":0,"data":)" + service.config + "}");
                if (operation == "canStart")
                    return Vorn::Json::parse(R"({"result":0,"data":false})");
                if (operation == "startService" && service.failsToStart)
                    throw Vorn::GenericException("cannot start");
                return Vorn::Json::parse(R"({"result":0})");
            });
        manager->registerPlugin(plugin);
    }
    // Runs a fresh ServiceStartOrder over the manager and returns the references in start order;
    // when `text` is given it also receives the indented order text.
    Strings order(std::string* text = nullptr)
    {
        ServiceStartOrder start(log, *manager);
        Strings references;
        for (const auto& service : start.compute())
            references.push_back(service->reference());
        if (text)
            *text = start.orderText();
        return references;
    }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<Plugins::Manager> manager = std::make_shared<Plugins::Manager>(log, 0);
    std::map<std::string, Declared> declared;
    std::mutex callsMutex;
    Strings calls;
    std::map<std::string, Vorn::Platform::Caller> callerOf; ///< of each service operation's latest call
    std::promise<void> release;
    // Shared so that every hung stop can wait on the one release.
    std::shared_future<void> released = release.get_future().share();
};

// Config builders: `after("\"B\"")` gives {"startAfter":["B"],"startBefore":[]}.
const std::string none = R"({"startAfter":[],"startBefore":[]})";
std::string after(const std::string& list)
{
    return R"({"startAfter":[)" + list + R"(],"startBefore":[]})";
}
std::string before(const std::string& list)
{
    return R"({"startAfter":[],"startBefore":[)" + list + "]}";
}

TEST(ServiceStartOrderTest, OrderFollowsTheDeclarations)
{
    struct Case {
        const char* name;
        std::vector<Declared> builtIn;
        std::vector<Declared> ext;
        Strings order;
    };
    const std::vector<Case> cases = {
        {"chain, startBefore and plug-ins after Platform",
         {{"Platform", none}, {"DataStore", before(R"("Platform")")}},
         {{"A", after(R"("B")")}, {"B", none}},
         {"DataStore", "Platform", "B", "A"}},
        {"startBefore * puts a plug-in service before the others, after what it waits for",
         {{"Platform", none}},
         {{"A", none}, {"C", none}, {"S", R"({"startAfter":["C"],"startBefore":["*"]})"}},
         {"Platform", "C", "S", "A"}},
        {"mutual startAfter: the first candidate starts after the other",
         {{"Platform", none}},
         {{"A", after(R"("B")")}, {"B", after(R"("A")")}},
         {"Platform", "B", "A"}},
        {"a predecessor that is not startable joins the order",
         {{"Platform", none}},
         {{"A", after(R"("N")")}, {"N", ""}},
         {"Platform", "N", "A"}},
    };
    // Mutual case: A and B each wait for the other; A, the first candidate, ends up after B, and
    // only this case logs a cycle.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus(c.builtIn, c.ext);
        EXPECT_EQ(bus.order(), c.order);
        // A cycle is expected exactly when the case name starts with "mutual".
        const bool cycle = !bus.log->startingWith("Service dependency cycle").empty();
        EXPECT_EQ(cycle, std::string(c.name).find("mutual") == 0);
    }
}

TEST(ServiceStartOrderTest, OrderTextIndentsPredecessors)
{
    Bus bus({{"Platform", none}, {"DataStore", before(R"("Platform")")}}, {{"A", none}});
    std::string text;
    // DataStore is indented under Platform because it starts before it; A has no predecessors and
    // stands alone.
    bus.order(&text);
    // Each service once, where the walk first reaches it.
    EXPECT_EQ(text, "Platform\n    DataStore\nA\n");
    EXPECT_EQ(bus.log->startingWith("Services starting order").size(), 1u);
}

TEST(ServiceStartOrderTest, BadDeclarationsFailBeforeAnyStart)
{
    // One config lacks startBefore, the other waits for an unknown service; both must fail inside
    // compute, with nothing started or stopped.
    for (const std::string& config : {std::string(R"({"startAfter":[]})"), after(R"("Nobody")")}) {
        SCOPED_TRACE(config);
        Bus bus({{"Platform", none}}, {{"A", config}});
        EXPECT_NE(Vorn::Test::messageOf([&] {
                      bus.order();
                  }).find("Error while resolving service dependency | service=A | error={"),
                  std::string::npos);
        EXPECT_TRUE(bus.calls.empty());
    }
}

TEST(ServiceStartOrderTest, StepStartsInOrderSkipsRefusalsAndStopsInReverse)
{
    // N has no config, so it gets a plain "start" call with no params; C is conditional, its
    // canStart answers false, and it is skipped.
    Bus bus({{"Platform", none}}, {{"A", after(R"("N")")}, {"N", ""}, {"C", none, true}});
    {
        BootStepStartServices step(bus.manager, bus.log);
        step.start();
        EXPECT_EQ(bus.calls, (Strings{"Platform.startService", "N.start (no params)", "A.startService", "C.canStart"}));
        EXPECT_EQ(bus.log->startingWith("Starting 'C' service skipped").size(), 1u);
        bus.calls.clear();
        step.stop();
        // Only the services started through startService are stopped, in reverse: N gets no stop,
        // and C never started.
        EXPECT_EQ(bus.calls, (Strings{"A.stopService", "Platform.stopService"}));
        // The stops are the host's own work, on whatever thread the step makes them.
        EXPECT_EQ(bus.callerOf["A.stopService"], Vorn::Platform::Caller::inProcess());
        EXPECT_EQ(bus.callerOf["Platform.stopService"], Vorn::Platform::Caller::inProcess());
    }

    // A failure stops what was started, in reverse, and fails the boot.
    Bus failing({{"Platform", none}}, {{"A", none}, {"F", after(R"("A")"), false, true}, {"Z", after(R"("F")")}});
    // F waits for A and fails to start, so Z, which waits for F, is never tried.
    BootStepStartServices step(failing.manager, failing.log);
    // The service's own error text is wrapped in braces within the boot error.
    EXPECT_EQ(Vorn::Test::messageOf([&] { step.start(); }), "Service failed to start | name=F | error={cannot start}");
    EXPECT_EQ(failing.calls, (Strings{"Platform.startService", "A.startService", "F.startService", "A.stopService",
                                      "Platform.stopService"}));
}

TEST(ServiceStartOrderTest, StopGoesOnWithoutAServiceWhoseStopDoesNotReturn)
{
    // Stopped in reverse: Z, then H and A, whose stops do not return, then Platform. Only the
    // services that hang are left behind: the ones after them are still stopped, in order, and
    // all within the step's limit (the shipped one).
    Bus bus({{"Platform", none}},
            {{"A", none, false, false, true}, {"H", after(R"("A")"), false, false, true}, {"Z", after(R"("H")")}});
    // A and H hang only on stop, so the start goes through.
    BootStepStartServices step(bus.manager, bus.log);
    step.start();
    {
        // Locked because threads left behind by an earlier stop may still be writing to `calls`.
        std::lock_guard lock(bus.callsMutex);
        bus.calls.clear();
    }
    // Returns even though the stops of H and A never finish.
    step.stop();
    const Strings all = {"Z.stopService", "H.stopService", "A.stopService", "Platform.stopService"};
    {
        std::lock_guard lock(bus.callsMutex);
        EXPECT_EQ(bus.calls, all);
    }
    // Each hung service is reported once, by name.
    for (const char* hung : {"H", "A"}) {
        EXPECT_EQ(
            bus.log
                ->startingWith(std::string("Service did not stop in time; the stop goes on without it | service=") +
                               hung + " | waited=")
                .size(),
            1u)
            << hung;
    }
    // The whole stop stayed within the step's limit, so no overall timeout is logged.
    EXPECT_TRUE(bus.log->startingWith("Services did not stop in time").empty());
    // The unload does not wait for the calls left behind (a minute here): the plug-in stays loaded.
    bus.manager->unload(0, std::chrono::minutes(1));
    // The unload leaves "ext" loaded because its calls are still running.
    EXPECT_EQ(bus.log->startingWith("Plugin calls still running at stop; the plugin stays loaded | name=ext").size(),
              1u);

    // Once they return, the threads left behind stop nothing more.
    bus.release.set_value();
    // After release, each hung stop finishes and its late completion is logged once.
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return bus.log->startingWith("Service stopped after the stop went on without it | name=H").size() == 1 &&
               bus.log->startingWith("Service stopped after the stop went on without it | name=A").size() == 1;
    }));
    // The late returns added no further calls.
    std::lock_guard lock(bus.callsMutex);
    EXPECT_EQ(bus.calls, all);
}

} // namespace
