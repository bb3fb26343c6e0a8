// Plays the host against a real plug-in shared object: loads it with dlopen, initialises it with
// a platform callback, calls its operations through the C entry points and unloads it.

#include <support/TestSupport.h>
#include <Vorn/Json.h>
#include <Vorn/Platform/InternalServerErrorException.h>
#include <Vorn/Platform/PluginEntry.h>
#include <Vorn/Platform/TaskMem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <dlfcn.h>
#include <filesystem>
#include <thread>
#include <vector>

using namespace Vorn;
using namespace Vorn::Platform;

namespace {

// Atomic because the plug-in may call the host from any thread; tests compare differences, not
// absolute counts.
std::atomic<int> g_hostCalls{0};

/// The host's side of the bus: "Host"."ping" answers the params back, anything else is an
/// unknown service. Replies are allocated here and freed by the plug-in.
void hostCallback(const char* service, size_t serviceLength, const char* operation, size_t operationLength,
                  const char* params, size_t paramsLength, char** reply, size_t* replyLength)
{
    g_hostCalls.fetch_add(1);
    const std::string reference(service, serviceLength);
    std::string text;
    // Only Host.ping succeeds, and it wraps the raw params in pong: params {"n":1} give
    // {"result":0,"data":{"pong":{"n":1}}}.
    if (reference == "Host" && std::string(operation, operationLength) == "ping")
        text = R"({"result":0,"data":{"pong":)" + std::string(params, paramsLength) + "}}";
    else
        text = InternalServerErrorException("Service not found | reference=" + reference, Variant(), {}).toJson();
    *reply = TaskMem::copy(text);
    *replyLength = text.size();
}

/// Buffers allocated across the boundary and not yet freed.
int64_t outstandingBuffers()
{
    // Cast to signed, so a surplus of releases reads as a negative number and not as a huge count.
    return static_cast<int64_t>(TaskMem::allocationCount() - TaskMem::releaseCount());
}

/// One loaded copy of the test plug-in. Each copy is a new file, so every test gets a fresh
/// plug-in object even when the tests share a process.
class LoadedPlugin {
public:
    // Copies the fixture to a fresh temporary path, because dlopen of an already-loaded path
    // returns the existing handle with its old state.
    LoadedPlugin()
    {
        const std::filesystem::path copy = m_dir.path() / "vorn_test_plugin.so";
        std::filesystem::copy_file(Vorn::Test::fixtureProgram("vorn_test_plugin.so"), copy);
        // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here, and
        // dlerror's text is thrown.
        m_handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr)
            throw std::runtime_error(dlerror());
        // dlsym yields null for a missing symbol; the first test asserts the three entry points
        // before using them.
        init = reinterpret_cast<PluginInitFunction>(dlsym(m_handle, "pendraPluginInit"));
        callEntry = reinterpret_cast<PluginCallFunction>(dlsym(m_handle, "pendraPluginCall"));
        deinit = reinterpret_cast<PluginDeinitFunction>(dlsym(m_handle, "pendraPluginDeinit"));
        holding = reinterpret_cast<int (*)()>(dlsym(m_handle, "testPluginHolding"));
        release = reinterpret_cast<void (*)()>(dlsym(m_handle, "testPluginRelease"));
        deinitHookRan = reinterpret_cast<bool (*)()>(dlsym(m_handle, "testPluginDeinitHookRan"));
    }
    // The destructor body runs before the members are destroyed, so the library is unloaded before
    // m_dir goes.
    ~LoadedPlugin() { dlclose(m_handle); }

    /// Calls like the host: the reply buffer is the plug-in's, freed here after reading.
    std::string call(const std::string& reference, const std::string& operation, const std::string& params) const
    {
        char* reply = nullptr;
        size_t replyLength = 0;
        // The reply pointer and length start null and zero, as a host must pass them.
        callEntry(reference.data(), reference.size(), operation.data(), operation.size(), params.data(), params.size(),
                  &reply, &replyLength);
        std::string text(reply, replyLength);
        // Freed through the task-memory allocator, so the outstanding-buffer count balances.
        vornTaskMemFree(reply);
        return text;
    }

    std::string initWithCallback() const
    {
        char address[32];
        // The callback address is written as 16 zero-padded uppercase hex digits: address 0x1234
        // becomes "0000000000001234". The 32-byte buffer holds that plus the NUL.
        std::snprintf(address, sizeof address, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(&hostCallback));
        char* reply = init((R"({"quitEvent":0,"platformCallback":")" + std::string(address) + "\"}").c_str());
        // The init reply is read up to its NUL terminator, unlike call replies, which carry a
        // length.
        std::string text(reply);
        vornTaskMemFree(reply);
        return text;
    }

    PluginInitFunction init = nullptr;
    PluginCallFunction callEntry = nullptr;
    PluginDeinitFunction deinit = nullptr;
    int (*holding)() = nullptr;
    void (*release)() = nullptr;
    bool (*deinitHookRan)() = nullptr;

private:
    Vorn::Test::TempDir m_dir;
    void* m_handle = nullptr;
};

} // namespace

TEST(SharedObjectPluginTest, HostInitialisesCallsAndFreesEveryReply)
{
    LoadedPlugin plugin;
    ASSERT_NE(plugin.init, nullptr);
    ASSERT_NE(plugin.callEntry, nullptr);
    ASSERT_NE(plugin.deinit, nullptr);
    const int64_t outstandingBefore = outstandingBuffers();
    const int hostCallsBefore = g_hostCalls.load();

    const Variant initReply = Json::parse(plugin.initWithCallback());
    EXPECT_EQ(static_cast<int>(initReply["result"]), 0);
    EXPECT_EQ(static_cast<std::string>(initReply["data"]["name"]), "TestPlugin");
    EXPECT_EQ(static_cast<std::string>(initReply["data"]["description"]), "Plug-in of the tests");
    std::vector<std::string> references;
    for (const Variant& service : initReply["data"]["services"].vectorContent("test"))
        references.push_back(static_cast<std::string>(service["reference"]));
    // Sorting makes the check independent of the order in which the plug-in lists its services.
    std::sort(references.begin(), references.end());
    EXPECT_EQ(references, (std::vector<std::string>{"Callbacks_TestPlugin", "Probe"}));

    struct Case {
        const char* operation;
        const char* params;
        const char* reply;
    };
    // Standard exceptions become internalServerError with what() as errMsg, and a non-standard
    // throw becomes "Unknown exception". The valueForm reply puts data before result.
    const Case cases[] = {
        {"echo", R"({"a":[1,"x"]})", R"({"result":0,"data":{"a":[1,"x"]}})"},
        {"value", "null", R"({"result":0})"},
        {"valueForm", "", R"({"data":"v","result":0})"},
        {"fail", "{}",
         R"({"result":1359,"errMsg":"Refused","errRef":"invalidOperation","data":7,"service":"Probe","operation":"fail"})"},
        {"throwStd", "",
         R"({"result":1359,"errMsg":"plain failure","errRef":"internalServerError","data":null,"service":"","operation":""})"},
        {"throwBadAlloc", "",
         R"({"result":1359,"errMsg":"std::bad_alloc","errRef":"internalServerError","data":null,"service":"","operation":""})"},
        {"throwUnknown", "",
         R"({"result":1359,"errMsg":"Unknown exception","errRef":"internalServerError","data":null,"service":"","operation":""})"},
        {"callHost", R"({"n":1})", R"({"result":0,"data":{"pong":{"n":1}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(plugin.call("Probe", c.operation, c.params), c.reply);
    }
    // Of all the cases, only callHost reaches the host callback, so exactly one host call is
    // expected.
    EXPECT_EQ(g_hostCalls.load() - hostCallsBefore, 1);

    // A service error of the host comes back through the plug-in as the same error.
    EXPECT_EQ(
        plugin.call("Nobody", "x", ""),
        R"({"result":1359,"errMsg":"Unknown service: Nobody","errRef":"internalServerError","data":null,"service":"","operation":""})");

    // Lengths, not NUL terminators, delimit what the host passes.
    char* reply = nullptr;
    size_t replyLength = 0;
    // The lengths 5, 4 and 3 cut the arguments to "Probe", "echo" and "[1]"; reading up to a NUL
    // would give other names and invalid JSON.
    plugin.callEntry("ProbeXX", 5, "echoXX", 4, "[1]]]", 3, &reply, &replyLength);
    EXPECT_EQ(std::string(reply, replyLength), R"({"result":0,"data":[1]})");
    vornTaskMemFree(reply);

    // After deinit, the deinit hook has run and new calls answer with an Invalid operation error.
    // The buffer balance covers those error replies too.
    plugin.deinit();
    EXPECT_TRUE(plugin.deinitHookRan());
    EXPECT_NE(plugin.call("Probe", "echo", "1").find("Invalid operation"), std::string::npos);
    EXPECT_EQ(outstandingBuffers(), outstandingBefore);
}

TEST(SharedObjectPluginTest, DeinitWaitsForCallsInFlightAndRefusesNewOnes)
{
    LoadedPlugin plugin;
    const int64_t outstandingBefore = outstandingBuffers();
    ASSERT_EQ(static_cast<int>(Json::parse(plugin.initWithCallback())["result"]), 0);

    constexpr int holders = 4;
    std::vector<std::string> holdReplies(holders);
    std::vector<std::thread> threads;
    for (int i = 0; i < holders; ++i)
        threads.emplace_back([&, i] { holdReplies[i] = plugin.call("Probe", "hold", ""); });
    // Waits until all four holders are inside, so deinit starts with calls in flight.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return plugin.holding() == holders; }));

    // Task runs and event deliveries keep arriving while the host unloads.
    std::atomic<bool> stopCalling{false};
    std::atomic<int> answered{0};
    std::atomic<int> malformed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            while (!stopCalling.load()) {
                const std::string reply = plugin.call("Probe", "echo", "[2]");
                const Variant parsed = Json::parse(reply);
                const int result = parsed["result"];
                // A reply must be either a success or the error envelope; any other result counts
                // as malformed.
                if (result != 0 && result != 1359)
                    malformed.fetch_add(1);
                answered.fetch_add(1);
            }
        });
    }

    std::atomic<bool> deinitReturned{false};
    // deinit runs on its own thread because it blocks while the holders are inside.
    std::thread unloader([&] {
        plugin.deinit();
        deinitReturned.store(true);
    });
    // Once new calls are refused, deinit has begun.
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] { return plugin.call("Probe", "echo", "1").find("Invalid operation") != std::string::npos; }));
    // deinit is still waiting: its hook has not run and all holders are still inside.
    EXPECT_FALSE(deinitReturned.load());
    EXPECT_FALSE(plugin.deinitHookRan());
    EXPECT_EQ(plugin.holding(), holders);
    // The callers' calls meet the unload, however late their threads start.
    const int answeredBefore = answered.load();
    // At least three further answered calls, made while deinit blocks, show that callers during
    // the unload get well-formed replies.
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return answered.load() >= answeredBefore + 3; }));
    EXPECT_FALSE(deinitReturned.load());

    // Releasing the holders lets the in-flight calls finish, and only then does deinit return and
    // its hook run.
    plugin.release();
    unloader.join();
    EXPECT_TRUE(plugin.deinitHookRan());
    for (std::thread& thread : threads)
        thread.join();
    // Calls already inside when deinit began still complete with success.
    for (const std::string& reply : holdReplies)
        EXPECT_EQ(reply, R"({"result":0})");

    // The callers are stopped only after deinit has returned, so their calls also meet the fully
    // deinitialised plug-in.
    stopCalling.store(true);
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_EQ(outstandingBuffers(), outstandingBefore);
}
