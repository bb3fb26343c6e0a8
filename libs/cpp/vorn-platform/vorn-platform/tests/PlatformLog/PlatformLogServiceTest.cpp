// The "PlatformLog" service: plug-in records with their own subsystem and context, and the
// minimal level following the data-store setting while the service runs.
#include "../DataStore/StoreFixture.h"
#include "support/ServiceOutcome.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <VornPlatform/DataStore/Transaction.h>
#include <VornPlatform/PlatformLog/LogWriter.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/PlatformLog/PlatformLogService.h>

namespace {

using Vorn::Log::Level;
using VornPlatform::PlatformLog::PlatformLog;

// Keeps every batch the log hands over so that the fixture's written() can read back what reached
// the writer.
class KeepingWriter : public VornPlatform::PlatformLog::LogWriter {
public:
    std::string name() const override { return "Tests.LogWriter"; }
    // Each batch is appended to one string with no separator, so a search in the tests can match
    // text in any batch.
    void writeLog(const std::string& batchJson) override { batches += batchJson; }
    std::string batches;
};

// Builds a log with no console echo and this writer as its sink, then a bus fixture whose built-in
// host gets a PlatformLogService over that log and the fixture's events and store.
struct PlatformLogServiceTest : ::testing::Test {
    PlatformLogServiceTest()
    {
        VornPlatform::PlatformLog::Config config;
        config.consoleOutput = false;
        platformLog = std::make_shared<PlatformLog>(nullptr, config);
        // The member initializer of writer has already run, so the log gets a live writer here,
        // not a null one.
        platformLog->logWriterServiceMode(writer);
        // platformLog is assigned above before this runs, so the callback that adds the service,
        // which reads it through this, sees the log and not an empty pointer.
        bus = std::make_unique<VornPlatform::DataStore::Test::BusFixture>(
            std::vector<std::shared_ptr<Vorn::Platform::Service>>{},
            VornPlatform::DataStore::DataStoreService::defaultIdleLimit, nullptr,
            [this](VornPlatform::DataStore::Test::BusFixture& fixture) {
                fixture.builtIn->addService(std::make_shared<VornPlatform::PlatformLog::PlatformLogService>(
                    platformLog, fixture.events, fixture.store));
            });
    }
    Vorn::Variant call(const std::string& operation, const std::string& params)
    {
        // Sends the operation and its JSON parameters through the bus's caller to the service
        // named "PlatformLog".
        return bus->caller.call("PlatformLog", operation, params);
    }
    /// Commits the setting, or its removal.
    void setLevel(const char* text)
    {
        // Writes straight to the store; the tests read the log's level as soon as this returns, so
        // the committed change must already have reached a started service.
        auto tx = bus->store->begin();
        if (text)
            tx->setKey("services.PlatformLog.minimalLevel", text, Vorn::Platform::Caller::inProcess());
        else
            tx->deleteKey("services.PlatformLog.minimalLevel");
        tx->commit();
    }
    std::string written()
    {
        // flush() waits until the log's thread has passed every queued record to the writer; the
        // exchange then empties the buffer, so each call returns only what came since the last
        // one.
        platformLog->flush().get();
        return std::exchange(writer->batches, {});
    }

    std::shared_ptr<KeepingWriter> writer = std::make_shared<KeepingWriter>();
    std::shared_ptr<PlatformLog> platformLog;
    std::unique_ptr<VornPlatform::DataStore::Test::BusFixture> bus;
};

TEST_F(PlatformLogServiceTest, RecordsKeepThePluginsSubsystemAndContext)
{
    // Started with no stored setting, so the level is Notice.
    call("startService", "{}");
    EXPECT_FALSE(platformLog->levelEnabled(Level::Debug)); // no setting: Notice
    struct Case {
        const char* record;
        bool succeeds;
    };
    // Each failing case carries the message "m": the second lacks subsystem and the next two have
    // a line outside int range, so no "m" reaches the writer.
    const Case cases[] = {
        {R"({"level":4})", true}, // disabled: the other members are not read
        {R"({"level":2,"message":"m","data":"","dataType":0,"filename":"f.cpp","line":1,"context":"c"})", false},
        {R"({"level":2,"message":"disk full","data":"{}","dataType":3,"filename":"p.cpp","line":7,"subsystem":2000,"context":"plug-in job"})",
         true},
        // A line number outside int range is refused, not read as another number.
        {R"({"level":2,"message":"m","data":"","dataType":0,"filename":"f.cpp","line":1099511627776,"subsystem":0,"context":"c"})",
         false},
        {R"({"level":2,"message":"m","data":"","dataType":0,"filename":"f.cpp","line":-2147483649,"subsystem":0,"context":"c"})",
         false},
        // A NUL in the file name is kept, not the end of it: the writer gets the caller's name.
        {R"({"level":2,"message":"nul","data":"","dataType":0,"filename":"f\u0000.cpp","line":2147483647,"subsystem":0,"context":"c"})",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // messageOf gives "no exception" when the call returned normally; any other text means the
        // record was refused.
        EXPECT_EQ(Vorn::Test::messageOf([&] { call("log", c.record); }) == "no exception", c.succeeds);
    }
    const std::string text = written();
    EXPECT_NE(text.find(R"("message":"disk full")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("subsystem":2000,"context":"plug-in job")"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("message":"m")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("message":"nul","data":"","dataType":0,"filename":"f\u0000.cpp","line":2147483647)"),
              std::string::npos)
        << text;
}

TEST_F(PlatformLogServiceTest, RefusesParametersOfAnotherKindNamingThem)
{
    call("startService", "{}"); // Notice: Debug and Trace records are not logged
    // A record of level 2 (Error) with every member right; each case puts one member wrong.
    const auto record = [](const std::string& member, const std::string& value) {
        // An empty value gives the Missing parameter outcome below, so it takes the member out of
        // the record.
        return Vorn::Test::withMember(R"({"level":2,"message":"m","data":"","dataType":0,"filename":"f.cpp",)"
                                      R"("line":1,"subsystem":0,"context":"c"})",
                                      member, value);
    };
    // Shared leads of the expected texts; int32 holds the range stated for subsystem, line and id.
    const std::string invalid = "invalidOperation: Invalid parameter | parameter=";
    const std::string int32 = " | expected=an integer from -2147483648 to 2147483647 | got=";
    struct Case {
        const char* operation;
        std::string params;
        std::string outcome;
    };
    // Numbers written as texts are read when they are whole ("2" is taken, "2x" is not), and a
    // value beyond the range is reported as it was sent.
    const Case cases[] = {
        {"log", record("level", ""),
         "invalidOperation: Missing parameter | parameter=level | expected=an integer from "
         "0 to 6"},
        {"log", record("level", "7"), invalid + "level | expected=an integer from 0 to 6 | got=7"},
        {"log", record("level", "4294967297"), invalid + "level | expected=an integer from 0 to 6 | got=4294967297"},
        {"log", record("level", R"("2")"), "ok"},
        {"log", record("level", R"("2x")"), invalid + "level | expected=an integer from 0 to 6 | got=\"2x\""},
        {"log", record("context", "{}"),
         invalid + "context | expected=a text, a number, true or false | got=an object"},
        {"log", record("subsystem", ""),
         "invalidOperation: Missing parameter | parameter=subsystem | expected=an integer from -2147483648 to "
         "2147483647"},
        {"log", record("subsystem", "4294969296"), invalid + "subsystem" + int32 + "4294969296"},
        {"log", record("line", "1099511627776"), invalid + "line" + int32 + "1099511627776"},
        {"log", record("line", "1.5"), invalid + "line" + int32 + "1.5"},
        {"log", record("filename", "null"), "ok"},
        {"log", record("dataType", "2"), invalid + "dataType | expected=0 (none), 1 (text) or 3 (JSON) | got=2"},
        {"log", record("dataType", "4294967299"),
         invalid + "dataType | expected=0 (none), 1 (text) or 3 (JSON) | got=4294967299"},
        {"log", record("data", "[]"), invalid + "data | expected=a text, a number, true or false | got=an array"},
        {"log", record("message", "true"), "ok"},
        {"log", "[]", "invalidOperation: Invalid parameters | expected=an object | got=an array"},
        {"addSubsystem", R"({"name":"Billing"})",
         "invalidOperation: Missing parameter | parameter=id | expected=an integer from -2147483648 to 2147483647"},
        {"addSubsystem", R"({"name":"Billing","id":2147483648})", invalid + "id" + int32 + "2147483648"},
        {"addSubsystem", R"({"name":{},"id":2001})",
         invalid + "name | expected=a text, a number, true or false | got=an object"},
        // Taken: a record whose level is not logged is not read further; texts holding NUL and numbers as texts.
        {"log", R"({"level":4,"line":"x"})", "ok"},
        {"log", record("message", R"("a\u0000b")"), "ok"},
        {"log", record("context", "12"), "ok"},
        {"addSubsystem", R"({"name":2001,"id":-2147483648})", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.params);
        // outcomeOf yields "ok" when the call returns, else the exception's text, compared whole.
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { call(c.operation, c.params); }), c.outcome);
    }
}

TEST_F(PlatformLogServiceTest, MinimalLevelFollowsTheSettingWhileStarted)
{
    // Stored before the start: the service does not read it yet, so the log keeps Trace, the level
    // it was made with.
    setLevel("5");
    EXPECT_TRUE(platformLog->levelEnabled(Level::Trace)); // not started yet: unchanged from Trace
    // The start reads the stored 5, so Trace stays enabled.
    call("startService", "{}");
    EXPECT_TRUE(platformLog->levelEnabled(Level::Trace));
    // 2 is Error, so the one less severe level, Warning, is off while Critical stays on.
    setLevel("2");
    EXPECT_FALSE(platformLog->levelEnabled(Level::Warning));
    EXPECT_TRUE(platformLog->levelEnabled(Level::Critical));

    // An unrelated key is not read again.
    const int64_t reads = bus->store->metrics().get;
    // A commit through the proxy that touches another key; the unchanged get count shows the
    // service does not read the store again for it.
    auto tx = bus->proxy->begin();
    tx.setKeyBatch(R"({"services.Platform.version":"1"})");
    tx.commit();
    EXPECT_EQ(bus->store->metrics().get, reads);

    // Out of range: refused with a Warning, the level stays.
    setLevel("1");
    // 1 is Warning and is taken; 9 is out of range and refused, so Warning stays on and Info off.
    setLevel("9");
    EXPECT_TRUE(platformLog->levelEnabled(Level::Warning));
    EXPECT_FALSE(platformLog->levelEnabled(Level::Info));
    // written() flushes first, so the log's Warning about the refused value has reached the
    // writer.
    EXPECT_NE(written().find("Minimal log level out of range; the level stays"), std::string::npos);
    // With the key removed the level falls back to Notice.
    setLevel(nullptr);
    EXPECT_TRUE(platformLog->levelEnabled(Level::Notice));
    EXPECT_FALSE(platformLog->levelEnabled(Level::Debug));

    // Stopped, it no longer follows.
    call("stopService", "{}");
    // After stopService the service no longer applies the setting, so the level stays at Notice
    // and Trace is off.
    setLevel("5");
    EXPECT_FALSE(platformLog->levelEnabled(Level::Trace));
}

} // namespace
