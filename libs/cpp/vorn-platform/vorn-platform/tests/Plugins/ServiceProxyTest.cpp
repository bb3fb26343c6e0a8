// The service proxy: call tracing with the filter of [plugins.log], error wrapping, callData.
#include "PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Data/IniFile.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Platform/ServiceException.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <regex>
#include <stdexcept>

namespace {

using namespace VornPlatform::Plugins;
using namespace VornPlatform::Plugins::Test;
using Vorn::Log::DataType;

/// The filter built from a [plugins.log] section read from an INI file.
std::shared_ptr<LogFilter> filterFromIni(const std::string& lines)
{
    // The lines go under a [plugins.log] header in a temporary file, which is read as an IniFile
    // and loaded into a Config. The filter is then loaded from the "log" child of the "plugins"
    // node.
    Vorn::Test::TempDir dir;
    const auto path = dir.path() / "platform.ini";
    Vorn::Test::writeFile(path, "[plugins.log]\n" + lines);
    Vorn::Data::IniFile file;
    file.open(path.string());
    Vorn::Config::Config config;
    config.load(file);
    auto filter = std::make_shared<LogFilter>();
    // When the configuration has no "plugins" node, load receives null instead of a child node.
    const auto plugins = config.find("plugins");
    filter->load(plugins ? plugins->find("log").get() : nullptr);
    return filter;
}

TEST(LogFilterTest, ConfigurationKeysDecideWhatIsTraced)
{
    // Each case pairs INI text with service/operation pairs that must come out untraced and pairs
    // that must stay traced.
    struct Case {
        std::string ini;
        std::vector<std::pair<std::string, std::string>> silent;
        std::vector<std::pair<std::string, std::string>> traced;
    };
    // A key splits at its first dot: "a.b.c=0" silences ("a","b.c") but not ("a","b"). "*.*=0"
    // silences ("*","any") yet leaves ("DataStore","*") traced. A key without a dot silences
    // nothing. Values 0 and false silence a pair, while 1 and true leave it traced.
    const std::vector<Case> cases = {
        {"DataStore.getKey=0\n", {{"DataStore", "getKey"}}, {{"DataStore", "setKey"}, {"Other", "getKey"}}},
        {"DataStore.*=false\n", {{"DataStore", "getKey"}, {"DataStore", "setKey"}}, {{"Other", "getKey"}}},
        {"*.getMetrics=0\n", {{"Platform", "getMetrics"}, {"DataStore", "getMetrics"}}, {{"Platform", "stop"}}},
        {"DataStore.getKey=1\nDataStore.*=true\n", {}, {{"DataStore", "getKey"}}},
        {"*.*=0\n", {{"*", "any"}}, {{"DataStore", "getKey"}, {"DataStore", "*"}}},
        {"a.b.c=0\n", {{"a", "b.c"}}, {{"a", "b"}}},
        {"nodot=0\n", {}, {{"nodot", ""}, {"", "nodot"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        const auto filter = filterFromIni(c.ini);
        for (const auto& [service, operation] : c.silent) {
            EXPECT_FALSE(filter->traced(service, operation)) << service << "." << operation;
        }
        for (const auto& [service, operation] : c.traced) {
            EXPECT_TRUE(filter->traced(service, operation)) << service << "." << operation;
        }
    }
    // An empty section keeps DataStore.getKey traced, so a filter with no keys traces by default.
    EXPECT_TRUE(filterFromIni("")->traced("DataStore", "getKey"));
}

// Each proxy() call builds a fresh plug-in, and m_plugin keeps only the latest one.
class ServiceProxyTest : public ::testing::Test {
protected:
    /// A proxy of service "DataStore" over a plug-in answering with the handler.
    std::shared_ptr<ServiceProxy> proxy(ScriptedPlugin::Handler handler, std::shared_ptr<LogFilter> filter = nullptr)
    {
        // The init reply "{}" goes unused, since no test here calls init.
        m_plugin = std::make_shared<ScriptedPlugin>(log, "{}", std::move(handler));
        // A null filter is replaced by a default-constructed LogFilter, so the proxy always
        // receives one.
        auto proxy = std::make_shared<ServiceProxy>(m_plugin, log, filter ? filter : std::make_shared<LogFilter>());
        proxy->setReference("DataStore");
        proxy->setInterfaces({"Startable2", "DataStore"});
        return proxy;
    }
    static Vorn::Variant reply(const char* json) { return Vorn::Json::parse(json); }

    // The log starts at level Trace, so calls are traced unless a test raises its minimal level.
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();

private:
    std::shared_ptr<ScriptedPlugin> m_plugin;
};

// One call must leave exactly two Trace records. The IN record carries the params with "password"
// masked. The OUT record carries the elapsed milliseconds and the reply masked by
// hidePrivateStringInJson, so "1234" must not appear.
TEST_F(ServiceProxyTest, TracesCallsWithMaskedParamsAndReply)
{
    const auto service = proxy([](auto&&...) { return reply(R"({"result":0,"data":{"pin":"1234","v":1}})"); });
    service->call("getKey", R"({"key":"a","password":"secret"})");

    const auto records = log->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Vorn::Log::Level::Trace);
    EXPECT_EQ(records[0].message, "IN | DataStore::getKey");
    EXPECT_EQ(records[0].data, R"({"key":"a","password":"****"})");
    EXPECT_EQ(records[0].dataType, DataType::Json);
    EXPECT_TRUE(std::regex_match(records[1].message, std::regex(R"(OUT \| DataStore::getKey \| \d+ms)")))
        << records[1].message;
    EXPECT_EQ(records[1].data,
              Vorn::Log::hidePrivateStringInJson(reply(R"({"result":0,"data":{"pin":"1234","v":1}})").toJson()));
    EXPECT_EQ(records[1].data.find("1234"), std::string::npos);
    EXPECT_EQ(records[1].dataType, DataType::Json);

    // Only the exact texts {} and null count as no params.
    for (const char* params : {"{}", "null", "{ }"}) {
        SCOPED_TRACE(params);
        log->clear();
        service->call("getKey", params);
        const auto in = log->startingWith("IN |");
        ASSERT_EQ(in.size(), 1u);
        const bool none = std::string(params) != "{ }";
        EXPECT_EQ(in[0].data, none ? "" : "{ }");
        EXPECT_EQ(in[0].dataType, none ? DataType::None : DataType::Json);
    }
}

// At minimal level Debug, tracing is off. A call must then cost exactly one levelEnabled check and
// leave no records.
TEST_F(ServiceProxyTest, TraceOffCostsOneLevelCheckAndLogsNothing)
{
    log->setMinimalLevel(Vorn::Log::Level::Debug);
    const auto service = proxy([](auto&&...) { return reply(R"({"result":0})"); });
    const int before = log->levelChecks();
    service->call("getKey", "{\"key\":1}");
    EXPECT_EQ(log->levelChecks() - before, 1);
    EXPECT_TRUE(log->records().empty());
}

TEST_F(ServiceProxyTest, FilteredCallsLeaveOnlyTheirExceptions)
{
    auto filter = std::make_shared<LogFilter>();
    // The filter is shared with the proxy, so the exclude added later for "fails" also takes
    // effect without building a new proxy.
    filter->exclude("DataStore.getKey");
    const auto service = proxy(
        [](const std::string&, const std::string& operation, const std::string&) -> Vorn::Variant {
            if (operation == "getKey") {
                return reply(R"({"result":0})");
            }
            throw Vorn::Platform::ServiceException("notFound", "No such key", Vorn::Variant("k"), {});
        },
        filter);
    // An excluded call that succeeds leaves no IN or OUT record.
    service->call("getKey", "{\"key\":1}");
    EXPECT_TRUE(log->records().empty());

    filter->exclude("DataStore.fails");
    EXPECT_THROW(service->call("fails", "{}"), Vorn::Platform::ServiceException);
    const auto records = log->records();
    ASSERT_EQ(records.size(), 1u);
    // An excluded call that throws still leaves one record: the exception message, plus its data
    // as JSON, so Variant("k") becomes "\"k\"".
    EXPECT_EQ(records[0].message, "OUT exception | DataStore::fails | No such key");
    EXPECT_EQ(records[0].data, "\"k\"");
}

// A std::runtime_error becomes a ServiceException with result 1359, errRef internalServerError,
// its message and this call's service and operation. A ServiceException keeps its errRef but names
// DataStore/service instead of Other/op. A thrown int passes through unwrapped.
TEST_F(ServiceProxyTest, FailuresBecomeServiceErrorsNamingTheCall)
{
    const auto service =
        proxy([](const std::string&, const std::string& operation, const std::string&) -> Vorn::Variant {
            if (operation == "plain") {
                throw std::runtime_error("plain failure");
            }
            if (operation == "service") {
                throw Vorn::Platform::ServiceException("refused", "Not now", Vorn::Variant(), {"Other", "op", "{}"});
            }
            throw 42;
        });
    try {
        service->call("plain", "{}");
        FAIL() << "no exception";
    } catch (const Vorn::Platform::ServiceException& error) {
        EXPECT_EQ(error.toJson(), "{\"result\":1359,\"errMsg\":\"plain failure\",\"errRef\":\"internalServerError\","
                                  "\"data\":null,\"service\":\"DataStore\",\"operation\":\"plain\"}");
    }
    try {
        service->call("service", "{}");
        FAIL() << "no exception";
    } catch (const Vorn::Platform::ServiceException& error) {
        EXPECT_EQ(error.errorRef(), "refused");
        EXPECT_NE(error.toJson().find("\"service\":\"DataStore\",\"operation\":\"service\""), std::string::npos);
    }
    EXPECT_THROW(service->call("other", "{}"), int);
    // Three calls fail here, but only the two wrapped failures leave an "OUT exception" record.
    // The thrown int leaves none.
    EXPECT_EQ(log->startingWith("OUT exception |").size(), 2u);
}

TEST_F(ServiceProxyTest, CallDataAndInterfaces)
{
    struct Case {
        const char* envelope;
        const char* data;
    };
    // callData returns the envelope's "data" member, which is null when the member is missing or
    // null.
    for (const Case& c : {Case{R"({"result":0})", "null"}, Case{R"({"result":0,"data":null})", "null"},
                          Case{R"({"result":0,"data":{"a":1}})", R"({"a":1})"}}) {
        SCOPED_TRACE(c.envelope);
        const auto service = proxy([&](auto&&...) { return reply(c.envelope); });
        EXPECT_EQ(service->callData("op", "{}").toJson(), c.data);
    }
    const auto service = proxy([](auto&&...) { return reply("{}"); });
    EXPECT_TRUE(service->hasInterface("Startable2"));
    // Interface names match case-sensitively, so "startable2" is not found.
    EXPECT_FALSE(service->hasInterface("startable2"));
}

} // namespace
