/*
 * Tests the C-style plug-in entry points. Each reply is JSON text in task memory that the caller
 * releases with vornTaskMemFree. A failed init leaves the entry able to try again. Once the
 * factory has produced a plug-in, that plug-in is kept for later attempts.
 */
#include <Vorn/Json.h>
#include <Vorn/Platform/Plugin.h>
#include <Vorn/Platform/PluginEntry.h>
#include <Vorn/Platform/TaskMem.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Vorn;
using namespace Vorn::Platform;

namespace {

// Counts factory calls so that the first call throws and later ones succeed. It is global, so the
// test resets it before building the entry.
int g_factoryRuns = 0;

std::shared_ptr<Plugin> failingOnceFactory()
{
    if (++g_factoryRuns == 1)
        throw std::runtime_error("no printer driver");
    auto plugin = std::make_shared<Plugin>();
    plugin->setName("Late").setConfigured();
    return plugin;
}

// Copies a reply into a std::string and frees its task-memory buffer, so each init reply inside an
// assertion is released at once.
std::string take(char* reply)
{
    std::string text(reply);
    vornTaskMemFree(reply);
    return text;
}

} // namespace

TEST(PluginEntryTest, InitAnswersResult31WhenThePluginCannotStart)
{
    g_factoryRuns = 0;
    PluginEntry entry(&failingOnceFactory);
    char* reply = nullptr;
    size_t length = 7;
    // A call before any successful init is answered with an error reply rather than a throw. The
    // length of 7 is overwritten with the reply's real length.
    entry.call("Callbacks_Late", 14, "runCallback", 11, "{}", 2, &reply, &length);
    EXPECT_EQ(
        std::string(reply, length),
        R"({"result":1359,"errMsg":"Platform plugin is not initialized","errRef":"internalServerError","data":null,"service":"","operation":""})");
    vornTaskMemFree(reply);
    entry.deinit();

    // The first factory run throws, and init reports result 31 with the exception's own text.
    EXPECT_EQ(take(entry.init(R"({"platformCallback":"1"})")), R"({"result":31,"errMsg":"no printer driver"})");
    EXPECT_EQ(take(entry.init(R"({"quitEvent":0})")),
              R"({"result":31,"errMsg":"Variant: key not set | key=platformCallback"})");
    // A null init text is also answered with result 31. Only the prefix is compared because the
    // message comes from parsing.
    EXPECT_EQ(take(entry.init(nullptr)).rfind(R"({"result":31,"errMsg":)", 0), 0u);
    const Variant accepted = Json::parse(take(entry.init(R"({"platformCallback":"1"})")));
    EXPECT_EQ(static_cast<int>(accepted["result"]), 0);
    EXPECT_EQ(static_cast<std::string>(accepted["data"]["name"]), "Late");
    // A count of 2 after three failed inits and one success shows that the factory is not called
    // again once it has produced a plug-in.
    EXPECT_EQ(g_factoryRuns, 2);
    // A second init after a successful one is refused as an invalid operation, still reported in
    // the result-31 form.
    EXPECT_EQ(take(entry.init(R"({"platformCallback":"1"})")).rfind(R"({"result":31,"errMsg":"Invalid operation)", 0),
              0u);
}

TEST(PluginEntryTest, CallWithoutReplySlotsDoesNothing)
{
    auto plugin = std::make_shared<Plugin>();
    plugin->setConfigured();
    vornTaskMemFree(PluginEntry::init(*plugin, R"({"platformCallback":"1"})"));
    // Snapshot of the allocation count, used to show that a call with a null reply pointer
    // allocates no reply.
    const uint64_t allocations = TaskMem::allocationCount();
    size_t length = 0;
    PluginEntry::call(*plugin, "Callbacks_", 10, "runCallback", 11, "{}", 2, nullptr, &length);
    EXPECT_EQ(TaskMem::allocationCount(), allocations);

    // Null pointers with lengths read as empty texts.
    char* reply = nullptr;
    // Every text pointer is null with a nonzero length. The service name reads as empty, so the
    // reply names no service.
    PluginEntry::call(*plugin, nullptr, 5, nullptr, 3, nullptr, 9, &reply, &length);
    EXPECT_EQ(
        std::string(reply, length),
        R"({"result":1359,"errMsg":"Unknown service: ","errRef":"internalServerError","data":null,"service":"","operation":""})");
    vornTaskMemFree(reply);
    PluginEntry::deinit(*plugin);
    // A second deinit is accepted and leaves the state as Deinitialised.
    PluginEntry::deinit(*plugin);
    EXPECT_EQ(plugin->state(), Plugin::Deinitialised);
}
