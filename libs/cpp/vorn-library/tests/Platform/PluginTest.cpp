/*
 * Tests Plugin's life cycle through the states Created, Configured, Initialised and Deinitialised,
 * where each operation is accepted in one state only. It also checks what init answers and how it
 * reads the platform callback as hexadecimal text. The init and deinit hooks are covered, along
 * with what deinit releases. Every plug-in carries a Callbacks service whose reference is
 * "Callbacks_" followed by the name the plug-in had when setConfigured ran.
 */
#include <Vorn/Json.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/Service.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

using namespace Vorn;
using namespace Vorn::Platform;

namespace {

// Init reads "1A2B" as the address 0x1A2B. This text is also used as the init argument in the
// tests that do not check the callback.
const std::string initJson = R"({"quitEvent":0,"platformCallback":"1A2B"})";

// A service with the single interface "Named" and a get operation. Get returns the given answer as
// JSON text: "1" becomes data 1, and "\"first\"" becomes the string "first".
class NamedService : public Service {
public:
    explicit NamedService(const std::string& reference, const std::string& answer = "1")
    {
        setReference(reference);
        addInterface("Named");
        on("get", [answer] { return answer; });
    }
};

/// A plug-in brought into the given state.
std::shared_ptr<Plugin> pluginIn(int32_t state)
{
    // Walks through the states in order and stops early at the requested one. Deinitialised can
    // only be reached through a full init.
    auto plugin = std::make_shared<Plugin>();
    plugin->setName("P");
    if (state == Plugin::Created)
        return plugin;
    plugin->setConfigured();
    // The Named service is added while Configured, so the call step has a target in the
    // Initialised state.
    plugin->addService(std::make_shared<NamedService>("Named"));
    if (state == Plugin::Configured)
        return plugin;
    plugin->init(initJson);
    if (state == Plugin::Initialised)
        return plugin;
    plugin->deinit();
    return plugin;
}

// Collects the reply's service entries into a set. The assertions therefore do not depend on the
// order of the services array, and equal entries collapse.
std::set<std::string> serviceEntries(const Variant& reply)
{
    std::set<std::string> entries;
    for (const Variant& service : reply["data"]["services"].vectorContent("test"))
        entries.insert(service.toJson());
    return entries;
}

} // namespace

TEST(PluginTest, EachOperationOnlyInItsStates)
{
    // allowedIn is the single state in which the step must succeed. stateAfter is the state the
    // plug-in must then be in.
    struct Step {
        const char* name;
        int32_t allowedIn;
        int32_t stateAfter;
        std::function<void(Plugin&)> run;
    };
    const Step steps[] = {
        {"setOnInit", Plugin::Created, Plugin::Created, [](Plugin& p) { p.setOnInit([] {}); }},
        {"setOnDeinit", Plugin::Created, Plugin::Created, [](Plugin& p) { p.setOnDeinit([] {}); }},
        {"setConfigured", Plugin::Created, Plugin::Configured, [](Plugin& p) { p.setConfigured(); }},
        {"addService", Plugin::Configured, Plugin::Configured,
         [](Plugin& p) { p.addService(std::make_shared<NamedService>("Other")); }},
        {"init", Plugin::Configured, Plugin::Initialised, [](Plugin& p) { p.init(initJson); }},
        {"call", Plugin::Initialised, Plugin::Initialised, [](Plugin& p) { p.call("Named", "get", ""); }},
        {"deinit", Plugin::Initialised, Plugin::Deinitialised, [](Plugin& p) { p.deinit(); }},
    };
    // Every step is tried from every state, each on a fresh plug-in, which gives 4 × 7 = 28 cases.
    // Exactly one state per step may succeed.
    for (const int32_t state : {Plugin::Created, Plugin::Configured, Plugin::Initialised, Plugin::Deinitialised}) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.name) + " in state " + std::to_string(state));
            const std::shared_ptr<Plugin> plugin = pluginIn(state);
            if (step.allowedIn == state) {
                EXPECT_NO_THROW(step.run(*plugin));
                EXPECT_EQ(plugin->state(), step.stateAfter);
            } else {
                try {
                    step.run(*plugin);
                    ADD_FAILURE() << "no exception";
                } catch (const Vorn::InvalidOperationException& error) {
                    EXPECT_EQ(std::string(error.what()).rfind("Invalid operation | func=", 0), 0u) << error.what();
                }
                // A refused operation must leave the state unchanged, not half-applied.
                EXPECT_EQ(plugin->state(), state);
            }
        }
    }
}

TEST(PluginTest, InitAnswersNameAndServices)
{
    auto plugin = std::make_shared<Plugin>();
    // With no services added, the reply still lists the plug-in's own Callbacks service.
    plugin->setName("Printers").setConfigured();
    EXPECT_EQ(
        plugin->init(initJson).toJson(),
        R"({"data":{"description":"","name":"Printers","quitEvent":0,)"
        R"("services":[{"interfaces":["Callbacks"],"reference":"Callbacks_Printers"}],"version":""},"result":0})");

    auto two = std::make_shared<Plugin>();
    // Before any name is set, the reference is only the "Callbacks_" prefix.
    EXPECT_EQ(two->callbacks()->reference(), "Callbacks_");
    two->setName("Office").setDescription("Two services").setConfigured();
    // Renaming after setConfigured changes the name in the reply but not the callbacks reference,
    // which stays "Callbacks_Office".
    two->setName("Renamed");
    two->addService(std::make_shared<NamedService>("Mailer", "\"first\""));
    // Two services share the reference "Mailer". The call below answers "first", so the service
    // added first is the one reached.
    two->addService(std::make_shared<NamedService>("Mailer", "\"second\""));
    two->addService(std::make_shared<NamedService>("Scanner"));
    const Variant reply = two->init(initJson);
    EXPECT_EQ(static_cast<std::string>(reply["data"]["name"]), "Renamed");
    EXPECT_EQ(static_cast<std::string>(reply["data"]["description"]), "Two services");
    EXPECT_EQ(serviceEntries(reply), (std::set<std::string>{
                                         R"({"interfaces":["Callbacks"],"reference":"Callbacks_Office"})",
                                         R"({"interfaces":["Named"],"reference":"Mailer"})",
                                         R"({"interfaces":["Named"],"reference":"Scanner"})",
                                     }));
    // The reply wraps the operation's JSON text as data under result 0.
    EXPECT_EQ(std::string(two->call("Mailer", "get", "").string()), R"({"result":0,"data":"first"})");
    try {
        // An unknown reference throws GenericException naming the reference.
        two->call("Printer", "get", "");
        FAIL() << "no exception";
    } catch (const GenericException& error) {
        EXPECT_STREQ(error.what(), "Unknown service: Printer");
    }
}

TEST(PluginTest, ReadsThePlatformCallbackAsHexadecimalText)
{
    struct Case {
        const char* json;
        uintptr_t address; // 0: init fails
        const char* error;
    };
    // Hex text is accepted with or without "0x" and with leading zeros. Empty text, non-hex text
    // and values wider than 64 bits fail inside stoull. For "{bad" the empty expected text matches
    // any message.
    const Case cases[] = {
        {R"({"platformCallback":"1A2B"})", 0x1A2B, ""},
        {R"({"platformCallback":"0x1a2b"})", 0x1A2B, ""},
        {R"({"quitEvent":5,"platformCallback":"00007F0012345678"})", 0x7F0012345678, ""},
        {R"({"platformCallback":""})", 0, "stoull"},
        {R"({"platformCallback":"zz"})", 0, "stoull"},
        {R"({"platformCallback":"1FFFFFFFFFFFFFFFF"})", 0, "stoull"},
        {R"({"quitEvent":0})", 0, "Variant: key not set | key=platformCallback"},
        {"{bad", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto plugin = std::make_shared<Plugin>();
        plugin->setConfigured();
        if (c.address != 0) {
            plugin->init(c.json);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(plugin->serviceCaller().platformCallback()), c.address);
            continue;
        }
        try {
            plugin->init(c.json);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
        // A failed init leaves the plug-in Configured with no platform callback set.
        EXPECT_EQ(plugin->state(), Plugin::Configured);
        EXPECT_EQ(plugin->serviceCaller().platformCallback(), nullptr);
    }
}

TEST(PluginTest, InitHookRunsOnceAndAFailedInitCanBeRepeated)
{
    int runs = 0;
    bool failHook = true;
    auto plugin = std::make_shared<Plugin>();
    plugin->setOnInit([&] {
        ++runs;
        // While the hook runs, the service caller still refuses calls, because init has not
        // finished.
        EXPECT_THROW(plugin->serviceCaller().call("DataStore", "begin", "{}"), GenericException);
        if (failHook) {
            failHook = false;
            throw std::runtime_error("not yet");
        }
    });
    plugin->setConfigured();
    EXPECT_THROW(plugin->init(initJson), std::runtime_error);
    // The hook runs and completes here, which raises runs to 2. Init then fails on the missing
    // platformCallback, so the hook runs before that key stops the init.
    EXPECT_THROW(plugin->init("{}"), Vorn::InvalidOperationException);
    EXPECT_EQ(runs, 2);
    plugin->init(initJson);
    EXPECT_EQ(runs, 2) << "a hook that completed does not run again";
    EXPECT_EQ(plugin->state(), Plugin::Initialised);

    // The hook may still add services: they are part of the init reply.
    auto lazy = std::make_shared<Plugin>();
    // addService is still accepted inside the init hook, and the service appears in that same init
    // reply.
    lazy->setOnInit([&] { lazy->addService(std::make_shared<NamedService>("Lazy")); });
    lazy->setName("L").setConfigured();
    EXPECT_EQ(serviceEntries(lazy->init(initJson)).count(R"({"interfaces":["Named"],"reference":"Lazy"})"), 1u);
}

TEST(PluginTest, DeinitReleasesEverythingInOrder)
{
    auto plugin = pluginIn(Plugin::Created);
    std::vector<std::string> seen;
    // The hook records what deinit has already released when it runs. The locator is already
    // empty, while the callbacks service and the platform callback are still held.
    plugin->setOnDeinit([&] {
        seen.push_back(plugin->serviceLocator().has<CallbacksService>() ? "locator full" : "locator empty");
        seen.push_back(plugin->callbacks() ? "callbacks kept" : "callbacks released");
        seen.push_back(plugin->serviceCaller().platformCallback() ? "callback kept" : "callback cleared");
        throw std::runtime_error("hook failed");
    });
    plugin->setConfigured();
    auto service = std::make_shared<NamedService>("Named");
    plugin->addService(service);
    // addService ties the service to the plug-in that received it.
    EXPECT_EQ(&service->plugin(), plugin.get());
    EXPECT_TRUE(plugin->serviceLocator().has<CallbacksService>());
    // The locator hands out the plug-in's own callbacks service rather than a new one.
    EXPECT_EQ(plugin->serviceLocator().get<CallbacksService>(), plugin->callbacks());
    plugin->init(initJson);

    // The hook's exception escapes deinit only after the state has become Deinitialised and the
    // callbacks service has been released.
    EXPECT_THROW(plugin->deinit(), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<std::string>{"locator empty", "callbacks kept", "callback kept"}));
    EXPECT_EQ(plugin->state(), Plugin::Deinitialised);
    EXPECT_EQ(plugin->callbacks(), nullptr);
    EXPECT_FALSE(plugin->serviceLocator().has<CallbacksService>());
    try {
        // A service that outlives deinit can still reach its plug-in, but the caller refuses every
        // call.
        service->plugin().serviceCaller().call("DataStore", "begin", "{}");
        FAIL() << "no exception";
    } catch (const GenericException& error) {
        EXPECT_STREQ(error.what(), "Platform plugin is not initialized");
    }
}

TEST(PluginTest, DeinitFromInsideOwnCallDoesNotWaitForItself)
{
    auto plugin = std::make_shared<Plugin>();
    plugin->setConfigured();
    class Unloading : public Service {
    public:
        explicit Unloading(Plugin& plugin)
        {
            setReference("Unloading");
            // The handler holds the plug-in by reference, so deinit runs while call is still on
            // the stack.
            on("unload", [&plugin, this] {
                plugin.deinit();
                // The service is still alive: the call holds it.
                return reference() == "Unloading" ? std::string("true") : std::string("false");
            });
        }
    };
    plugin->addService(std::make_shared<Unloading>(*plugin));
    plugin->init(initJson);
    // Deinit from inside the call returns instead of blocking, and the call completes with its own
    // answer.
    EXPECT_EQ(std::string(plugin->call("Unloading", "unload", "").string()), R"({"result":0,"data":true})");
    EXPECT_EQ(plugin->state(), Plugin::Deinitialised);
}
