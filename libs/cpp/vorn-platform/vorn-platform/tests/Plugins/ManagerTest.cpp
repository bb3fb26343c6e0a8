// The plug-in manager: the init handshake, the reference map, lookups by interface, the platform
// callback and the unload with its quit events.
#include "PluginsTestSupport.h"
#include "support/ServiceOutcome.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Format.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Platform/TaskMem.h>
#include <Vorn/System/LibraryThread.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/Service.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace VornPlatform::Plugins;
using namespace VornPlatform::Plugins::Test;
using Vorn::Test::messageOf;

// Builds the envelope a handler returns on success: result 0 with the given data. Tests compare
// replies against its toJson so the key order follows the value's own writer.
Vorn::Variant success(const Vorn::Variant& data)
{
    Vorn::Variant envelope = Vorn::Variant::makeMap();
    envelope.setAt("result", 0);
    envelope.setAt("data", data);
    return envelope;
}

/// The platform callback as a plug-in calls it: the reply text, freed like a plug-in frees it.
std::string callback(const std::string& service, const std::string& operation, const std::string& params,
                     size_t* lengthOut = nullptr)
{
    char* reply = nullptr;
    size_t length = 0;
    // Inputs are passed as pointer and length pairs, and the reply comes back through the two
    // out-parameters.
    platformCallback(service.data(), service.size(), operation.data(), operation.size(), params.data(), params.size(),
                     &reply, &length);
    EXPECT_NE(reply, nullptr);
    if (reply == nullptr) {
        return {};
    }
    // The reply must also be NUL-terminated one byte past its stated length.
    EXPECT_EQ(reply[length], '\0');
    // Copied before the free, so the returned text outlives the reply buffer.
    std::string text(reply, length);
    vornTaskMemFree(reply);
    if (lengthOut != nullptr) {
        *lengthOut = length;
    }
    return text;
}

/// A manual-reset eventfd, as a plug-in makes its quit event.
class QuitEvent {
public:
    // The counter starts at 0, not signalled. A write makes it readable, and nothing here reads
    // it, so it stays signalled once set.
    QuitEvent() : m_fd(::eventfd(0, EFD_CLOEXEC)) {}
    ~QuitEvent() { ::close(m_fd); }
    void set() { ASSERT_EQ(::eventfd_write(m_fd, 1), 0); }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Members initialise in declaration order, so log and platformQuit exist before manager takes the
// log and the eventfd's number.
class PluginManagerTest : public ::testing::Test {
protected:
    // Each plug-in logs to the fixture's log and appends its name to deinitOrder when
    // deinitialised, which the unload tests check.
    std::shared_ptr<ScriptedPlugin> plugin(const std::string& reply, ScriptedPlugin::Handler handler = {})
    {
        return std::make_shared<ScriptedPlugin>(log, reply, std::move(handler), &deinitOrder);
    }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::vector<std::string> deinitOrder;
    QuitEvent platformQuit;
    Manager manager{log, static_cast<uint64_t>(platformQuit.fd())};
};

TEST_F(PluginManagerTest, InitRepliesDecideTheRegistration)
{
    // Yields the exact message a Variant map raises for an absent key, so expected errors follow
    // the Variant's own wording.
    const auto missing = [](const char* key) { return messageOf([&] { (void)Vorn::Variant::makeMap()[key]; }); };
    struct Case {
        std::string reply;
        std::string error; ///< empty: registered
        // A refusal with a nonzero result is not deinitialised. A reply that fails to parse after
        // the handshake is, since deinit runs once per rejected candidate.
        bool deinitialised;
    };
    const std::vector<Case> cases = {
        {R"({"result":31,"errMsg":"No licence for this host"})", "No licence for this host", false},
        {R"({"result":0})", missing("data"), true},
        {R"({"data":{}})", missing("result"), true},
        {R"({"result":0,"data":{"quitEvent":0,"services":[]}})", missing("name"), true},
        {R"({"result":0,"data":{"name":"P","services":[]}})", missing("quitEvent"), true},
        {R"({"result":0,"data":{"name":"P","quitEvent":0}})", missing("services"), true},
        {initReply("P", R"({"interfaces":["I"]})"), missing("reference"), true},
        {initReply("P", R"({"reference":"S"})"), missing("interfaces"), true},
        {initReply("P", "", "\"zz\""), "invalid stoull argument", true},
        {initReply("P", "", "\"1FFFFFFFFFFFFFFFF\""), "stoull argument out of range", true},
        {initReply("P", R"({"reference":"S","class":"C","interfaces":["I","J"],"description":"Desc"})", "\"1A\""), "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // A fresh manager per case, with quit event 7, keeps the reference "S" from clashing
        // across cases.
        Manager local(log, 7);
        const auto candidate = plugin(c.reply);
        const std::string error = messageOf([&] { local.registerPlugin(candidate); });
        if (c.error.empty()) {
            ASSERT_EQ(error, "no exception");
            ASSERT_EQ(local.plugins().size(), 1u);
            EXPECT_EQ(candidate->name(), "P");
            const auto proxy = local.serviceProxy("S", true);
            // With a class given, the proxy reports only the class as its interfaces, not the
            // listed "I" and "J".
            EXPECT_EQ(proxy->interfaces(), std::vector<std::string>{"C"});
            EXPECT_EQ(proxy->description(), "Desc");
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_TRUE(local.plugins().empty());
        }
        // A quoted quitEvent goes through stoull: "zz" is invalid, the 17-digit
        // "1FFFFFFFFFFFFFFFF" overflows 64 bits, and "1A" registers.
        EXPECT_EQ(candidate->deinitCalls, c.deinitialised ? 1 : 0);
    }
}

TEST_F(PluginManagerTest, HandshakeHandsOverTheQuitEventAndTheCallbackAndReportsTheServices)
{
    const auto first = plugin(
        initReply("First", R"({"reference":"A","interfaces":["I1","I2"],"description":"{\"password\":\"secret\"}"},)" +
                               record("B", "I3")));
    manager.registerPlugin(first);

    // The callback's address as 16 upper-case hex digits, zero-padded. The init JSON carries it as
    // a string, while the quit event goes as a decimal number.
    const std::string address = Vorn::format("%016" PRIXPTR, reinterpret_cast<uintptr_t>(&platformCallback));
    EXPECT_EQ(first->initJson,
              "{\"quitEvent\":" + std::to_string(platformQuit.fd()) + ",\"platformCallback\":\"" + address + "\"}");
    EXPECT_EQ(address.size(), 16u);
    EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    const auto registered = log->startingWith("Plugin registered");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].level, Vorn::Log::Level::Notice);
    EXPECT_EQ(registered[0].message, "Plugin registered | name=First");
    EXPECT_EQ(registered[0].dataType, Vorn::Log::DataType::Text);
    // One text line per service. A description value under a password key is masked as ****, and
    // an empty description still ends its line.
    EXPECT_EQ(registered[0].data,
              "ref=A | interfaces=I1,I2 | desc={\"password\":\"****\"}\nref=B | interfaces=I3 | desc=\n");
}

TEST_F(PluginManagerTest, ReferencesAreUniqueAcrossPlugins)
{
    const auto first =
        plugin(initReply("First", record("Shared", "I") + "," + record("Twice", "I") + "," + record("Twice", "J")),
               [](auto&&...) { return success("first"); });
    manager.registerPlugin(first);
    const auto second = plugin(initReply("Second", record("Own", "I") + "," + record("Shared", "I")),
                               [](auto&&...) { return success("second"); });

    // The clash on "Shared" rejects the whole second plug-in. It is deinitialised, and even its
    // own "Own" reference is never routed, so registration is all or nothing.
    EXPECT_EQ(messageOf([&] { manager.registerPlugin(second); }), "Service already exists | reference=Shared");
    EXPECT_EQ(second->deinitCalls, 1);
    EXPECT_EQ(manager.plugins().size(), 1u);
    EXPECT_EQ(manager.serviceProxy("Own", false), nullptr);
    // "Shared" still routes to the first plug-in's handler.
    EXPECT_EQ(manager.serviceProxy("Shared", true)->callData("op", "{}"), Vorn::Variant("first"));

    // A reference repeated within one reply routes to its first record; both proxies stay.
    ASSERT_EQ(first->services().size(), 3u);
    // services()[1] is the first "Twice" record, after "Shared" at index 0.
    EXPECT_EQ(manager.serviceProxy("Twice", true), first->services()[1]);
}

TEST_F(PluginManagerTest, CallbackAnswersEveryOutcomeAsAnEnvelope)
{
    std::string seenParams;
    manager.registerPlugin(
        plugin(initReply("P", record("Svc", "I")),
               [&](const std::string&, const std::string& op, const std::string& params) -> Vorn::Variant {
                   seenParams = params;
                   if (op == "refuse") {
                       throw Vorn::Platform::ServiceException("refused", "Not now", Vorn::Variant(5), {});
                   }
                   if (op == "crash") {
                       throw std::runtime_error("plain failure");
                   }
                   return success(Vorn::Json::parse(params));
               }));

    // Counts task-memory allocations, so the unknown-service reply can be shown to cost exactly
    // one: the reply buffer itself.
    const uint64_t allocated = Vorn::Platform::TaskMem::allocationCount();
    size_t length = 0;
    const std::string unknown = callback("Nope", "any", "{}", &length);
    // An unknown reference yields result 1359 with internalServerError and empty service and
    // operation names.
    EXPECT_EQ(unknown, "{\"result\":1359,\"errMsg\":\"Service not found | reference=Nope\",\"errRef\":"
                       "\"internalServerError\",\"data\":null,\"service\":\"\",\"operation\":\"\"}");
    EXPECT_EQ(length, unknown.size());
    EXPECT_EQ(Vorn::Platform::TaskMem::allocationCount(), allocated + 1);

    // The inputs are read by their lengths, not up to a NUL.
    const std::string buffer = "SvcX echo {\"a\":[1,2]}TRAILING";
    char* reply = nullptr;
    // Offsets into the buffer: "Svc" at 0 for 3 characters, "echo" at 5 for 4, and the
    // 11-character params at 10. The X, spaces and TRAILING must be ignored.
    platformCallback(buffer.data(), 3, buffer.data() + 5, 4, buffer.data() + 10, 11, &reply, &length);
    // The same document, keys in the order the value writes them.
    EXPECT_EQ(std::string(reply, length), success(Vorn::Json::parse("{\"a\":[1,2]}")).toJson());
    vornTaskMemFree(reply);
    EXPECT_EQ(seenParams, "{\"a\":[1,2]}");

    // A ServiceException's reference, message and data become errRef, errMsg and data. A plain
    // exception keeps its message under internalServerError with null data.
    EXPECT_EQ(callback("Svc", "refuse", "{}"), "{\"result\":1359,\"errMsg\":\"Not now\",\"errRef\":\"refused\","
                                               "\"data\":5,\"service\":\"Svc\",\"operation\":\"refuse\"}");
    EXPECT_EQ(callback("Svc", "crash", "{}"), "{\"result\":1359,\"errMsg\":\"plain failure\",\"errRef\":"
                                              "\"internalServerError\",\"data\":null,\"service\":\"Svc\","
                                              "\"operation\":\"crash\"}");
}

TEST_F(PluginManagerTest, ACallbackCallsAsItsThreadWasStartedForAndFromAThreadNeverToldAsNobodyInParticular)
{
    using Vorn::Platform::Caller;
    manager.registerPlugin(plugin(initReply("P", record("Who", "I")),
                                  [](const std::string&, const std::string&, const std::string&) -> Vorn::Variant {
                                      // The handler answers with the caller it sees, as "kind/id",
                                      // so the reply shows whose call the callback made.
                                      const Caller caller = Caller::current();
                                      return success(Vorn::format("%d/%llu", static_cast<int>(caller.kind),
                                                                  static_cast<unsigned long long>(caller.id)));
                                  }));
    const auto seenAs = [](Caller caller) {
        return "\"" +
               Vorn::format("%d/%llu", static_cast<int>(caller.kind), static_cast<unsigned long long>(caller.id)) +
               "\"";
    };
    const Caller client = Caller::newApiClient();
    struct Case {
        const char* thread;
        std::optional<Caller> serves; // started by the helper for it; none: a plain thread
        std::optional<Caller> scope;
        Caller expected;
    };
    const std::vector<Case> cases = {
        // A thread that never said whom it serves (a plug-in's own that forgot, or the host's):
        // nobody in particular, one API client, never the host.
        {"never told", std::nullopt, std::nullopt, Caller::unknown()},
        {"never told, the client's caller carried onto it", std::nullopt, client, client},
        // A plug-in's own thread started as its own (a timer, a publisher): its calls are the
        // plug-in's, the host's process.
        {"started for the host", Caller::inProcess(), std::nullopt, Caller::inProcess()},
        {"started for a client", client, std::nullopt, client},
        {"started for nobody in particular, in a client's scope", Caller::unknown(), client, client},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        std::string reply;
        const auto body = [&] {
            // The optional scope lives until the end of the body, so it covers the callback made
            // on that thread.
            std::optional<Vorn::Platform::CallerScope> scope;
            if (c.scope)
                scope.emplace(*c.scope);
            reply = callback("Who", "any", "{}");
        };
        (c.serves ? Vorn::System::LibraryThread::start(*c.serves, "", body) : std::thread(body)).join();
        EXPECT_EQ(Vorn::Json::parse(reply)["data"].toJson(), seenAs(c.expected)) << reply;
    }
}

TEST_F(PluginManagerTest, InterfaceLookupFollowsRegistrationOrder)
{
    manager.registerPlugin(plugin(
        initReply("First", record("A1", "Other") + "," + record("A2", "Shared") + "," + record("A3", "Shared"))));
    manager.registerPlugin(plugin(initReply("Second", record("B1", "Shared") + "," + record("B2", "Late"))));

    // The first match in registration order wins: A2 comes before A3 and the second plug-in's B1.
    EXPECT_EQ(manager.getServiceByInterface("Shared", true)->reference(), "A2");
    EXPECT_EQ(manager.getServiceByInterface("Late", true)->reference(), "B2");
    std::vector<std::string> all;
    for (const auto& proxy : manager.getServicesByInterface("Shared")) {
        all.push_back(proxy->reference());
    }
    // The list keeps registration order across plug-ins and leaves out the unrelated "Other" and
    // "Late".
    EXPECT_EQ(all, (std::vector<std::string>{"A2", "A3", "B1"}));

    // Interface names are matched case-sensitively, and a lookup that is not required gives null
    // instead of throwing.
    EXPECT_EQ(manager.getServiceByInterface("shared", false), nullptr);
    EXPECT_TRUE(manager.getServicesByInterface("Nope").empty());
    EXPECT_EQ(messageOf([&] { manager.getServiceByInterface("Nope", true); }), "Service not found | interface=Nope");
    EXPECT_EQ(messageOf([&] { manager.serviceProxy("Nope", true); }), "Service not found | reference=Nope");
}

TEST_F(PluginManagerTest, UnloadWaitsForQuitEventsWarnsAboutLateOnesAndDeinitsInReverse)
{
    QuitEvent stopped;
    QuitEvent neverStopped;
    stopped.set();
    manager.registerPlugin(plugin(initReply("Stops", record("S1", "I"), std::to_string(stopped.fd()))));
    // The quit event is given here as a quoted hex string and above as a bare number. Both forms
    // are accepted at registration.
    manager.registerPlugin(plugin(initReply("Hangs", record("S2", "I"), Vorn::format("\"%X\"", neverStopped.fd()))));
    manager.registerPlugin(plugin(initReply("NoEvent", record("S3", "I"))));

    const auto started = std::chrono::steady_clock::now();
    manager.unload(5);
    // Hangs never signals, so unload(5) waits out its five seconds. The 100 ms margin allows for
    // timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));

    const auto warnings = log->startingWith("Plugin did not stop in time");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Plugin did not stop in time. It will be terminated. | name=Hangs");
    EXPECT_EQ(warnings[0].level, Vorn::Log::Level::Warning);
    // Plug-ins are deinitialised in reverse registration order.
    EXPECT_EQ(deinitOrder, (std::vector<std::string>{"NoEvent", "Hangs", "Stops"}));
    EXPECT_TRUE(manager.plugins().empty());

    // Nothing routes to the released plug-ins any more.
    EXPECT_EQ(manager.serviceProxy("S1", false), nullptr);
    // Through the platform callback, too, a released reference answers with a not-found envelope.
    EXPECT_NE(callback("S2", "op", "{}").find("\"errMsg\":\"Service not found | reference=S2\""), std::string::npos);
}

/// A scripted plug-in that runs a step of the test as it is deinitialised.
class EndingPlugin : public ScriptedPlugin {
public:
    using ScriptedPlugin::ScriptedPlugin;
    // The test step runs before the base deinit, while the plug-in is ending but not yet freed.
    void deinit() override
    {
        if (onDeinit) {
            onDeinit();
        }
        ScriptedPlugin::deinit();
    }
    std::function<void()> onDeinit;
};

TEST_F(PluginManagerTest, AProxyHeldPastTheUnloadIsRefusedOnceItsPluginIsEndingAndAfterItIsReleased)
{
    // A thread the stop gave up on (a connection left running) may hold a proxy it looked up before
    // the unload: its calls must neither enter the plug-in as it is ended nor reach it once freed.
    std::atomic<int> calls{0};
    // A weak reference, so the test can show the manager released the last owner.
    std::weak_ptr<EndingPlugin> released;
    std::shared_ptr<ServiceProxy> held;
    std::string refusedInDeinit;
    {
        // Scoped so that the test drops its own strong reference, leaving the manager as the only
        // owner.
        auto ending = std::make_shared<EndingPlugin>(log, initReply("Ending", record("S1", "I")),
                                                     [&](const std::string&, const std::string&, const std::string&) {
                                                         ++calls;
                                                         return success(1);
                                                     });
        released = ending;
        manager.registerPlugin(ending);
        held = manager.serviceProxy("S1", true);
        // Called on another thread, as the one left running calls while the stop ends the plug-in.
        ending->onDeinit = [&] {
            // The call from another thread is joined inside deinit, so it happens while the
            // plug-in is being ended.
            std::thread([&] { refusedInDeinit = messageOf([&] { held->callText("op", "{}"); }); }).join();
        };
    }
    // The one call that reaches the handler, before the unload begins.
    EXPECT_EQ(held->callDataText("op", "{}"), "1");
    manager.unload(0);
    // Even the held proxy keeps no owning reference, since its plugin() is null afterwards.
    ASSERT_TRUE(released.expired());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(held->plugin(), nullptr);

    const std::string refusal = "Service not found | reference=S1 | error=its plugin was unloaded";
    EXPECT_EQ(refusedInDeinit, refusal);
    // Each of the three call forms is refused with the same message, and the call count stays at
    // 1.
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { held->callText("op", "{}"); }, [&] { held->call("op", "{}"); },
                                            [&] { held->callDataText("op", "{}"); }}) {
        EXPECT_EQ(messageOf(call), refusal);
    }
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(PluginManagerTest, UnloadWithEveryQuitEventSignalledWarnsAboutNothing)
{
    QuitEvent stopped;
    stopped.set();
    manager.registerPlugin(plugin(initReply("Stops", record("S1", "I"), std::to_string(stopped.fd()))));
    manager.registerPlugin(plugin(initReply("NoEvent", record("S2", "I"))));
    manager.unload(5);
    // With the only event already set, the wait finds nothing late.
    EXPECT_TRUE(log->startingWith("Plugin did not stop in time").empty());
    EXPECT_EQ(deinitOrder, (std::vector<std::string>{"NoEvent", "Stops"}));
    // One "Unloading plugin" line is logged for each plug-in, including the one without an event.
    EXPECT_EQ(log->startingWith("Unloading plugin | name=").size(), 2u);
}

TEST_F(PluginManagerTest, PluginPathKnowsOnlySharedObjectPlugins)
{
    // A local shared manager, because Service is built from one.
    auto manager = std::make_shared<Manager>(log, 0);
    const auto php = std::make_shared<ScriptedPlugin>(log, initReply("PhpServices", ""));
    manager->registerPlugin(php);
    Service service(manager);
    for (const char* name : {"\"PhpServices\"", "\"Nobody\"", "17"}) {
        SCOPED_TRACE(name);
        // Each name gives result 0 with null data: a registered plug-in that is not a shared
        // object, an unknown name, and a number read as its text.
        EXPECT_EQ(Vorn::Variant(service.call("pluginPath", name)).string(), "{\"result\":0,\"data\":null}");
    }
    // The params are the name itself: anything else is the caller's mistake, named as the params.
    const std::string invalid =
        "invalidOperation: Invalid parameter | parameter=params | expected=a plug-in's name as a "
        "JSON string (a number, true, false or null as its text) | got=";
    struct Case {
        const char* params;
        std::string outcome;
    };
    // An object or an array is named by its kind after "got=". A text holding an escaped NUL is
    // refused and shown with the NUL as \x00.
    for (const Case& c : {Case{R"({"name":"PhpServices"})", invalid + "an object"}, Case{"[]", invalid + "an array"},
                          // Read as texts ("1", ""), which name no plug-in.
                          Case{"true", "ok"}, Case{"null", "ok"}, Case{"", "ok"},
                          Case{R"("a\u0000b")", invalid + "\"a\\x00b\" | error=the text holds a NUL character"}}) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { service.call("pluginPath", c.params); }), c.outcome);
    }
    // Releases the registered plug-in before the local manager goes away.
    manager->unload(0);
}

} // namespace
